// Debug texts of KestrinError and of everything it can carry.
#include "src/error.hpp"

#include <cstdint>
#include <ostream>
#include <string_view>

#include "src/debug.hpp"

namespace kestrin {
namespace {

// Returns the enumerator's name for each named AfcError value; for any other value, the switch
// falls through to the empty view below.
std::string_view afc_error_name(AfcError error) {
  switch (error) {
    case AfcError::Success:
      return "Success";
    case AfcError::UnknownError:
      return "UnknownError";
    case AfcError::OpHeaderInvalid:
      return "OpHeaderInvalid";
    case AfcError::NoResources:
      return "NoResources";
    case AfcError::ReadError:
      return "ReadError";
    case AfcError::WriteError:
      return "WriteError";
    case AfcError::UnknownPacketType:
      return "UnknownPacketType";
    case AfcError::InvalidArg:
      return "InvalidArg";
    case AfcError::ObjectNotFound:
      return "ObjectNotFound";
    case AfcError::ObjectIsDir:
      return "ObjectIsDir";
    case AfcError::PermDenied:
      return "PermDenied";
    case AfcError::ServiceNotConnected:
      return "ServiceNotConnected";
    case AfcError::OpTimeout:
      return "OpTimeout";
    case AfcError::TooMuchData:
      return "TooMuchData";
    case AfcError::EndOfData:
      return "EndOfData";
    case AfcError::OpNotSupported:
      return "OpNotSupported";
    case AfcError::ObjectExists:
      return "ObjectExists";
    case AfcError::ObjectBusy:
      return "ObjectBusy";
    case AfcError::NoSpaceLeft:
      return "NoSpaceLeft";
    case AfcError::OpWouldBlock:
      return "OpWouldBlock";
    case AfcError::IoError:
      return "IoError";
    case AfcError::OpInterrupted:
      return "OpInterrupted";
    case AfcError::OpInProgress:
      return "OpInProgress";
    case AfcError::InternalError:
      return "InternalError";
    case AfcError::MuxError:
      return "MuxError";
    case AfcError::NoMem:
      return "NoMem";
    case AfcError::NotEnoughData:
      return "NotEnoughData";
    case AfcError::DirNotEmpty:
      return "DirNotEmpty";
    case AfcError::UnknownOpcode:
      return "UnknownOpcode";
    case AfcError::InvalidMagic:
      return "InvalidMagic";
    case AfcError::MissingAttribute:
      return "MissingAttribute";
  }
  // Reached only by a value that no case names, such as 25 in the gap between InternalError = 23
  // and MuxError = 30. The empty view tells write_debug to print the number instead.
  return {};
}

// Each operator<< below forwards to the matching write_debug overload through this and still
// returns the stream for chaining, so `out << error` and debug_text give the same text.
template <typename T>
std::ostream& stream_debug(std::ostream& out, const T& value) {
  write_debug(out, value);
  return out;
}

}  // namespace

void write_debug(std::ostream& out, const JsonError& error) {
  out << "Error(" << debug_quote(error.message) << ", line: " << error.line
      << ", column: " << error.column << ')';
}
void write_debug(std::ostream& out, const AeadError&) { out << "Error"; }
// The stored text is already the finished debug text, so it is written as is, without quotes or
// escapes.
void write_debug(std::ostream& out, const ForeignError& error) { out << error.debug; }

void write_debug(std::ostream& out, HeartbeatError error) {
  // Any value other than SleepyTime prints as Timeout, including one cast from a number outside
  // the enumeration.
  out << (error == HeartbeatError::SleepyTime ? "SleepyTime" : "Timeout");
}
void write_debug(std::ostream& out, CdTunnelError error) {
  // A value cast from a number outside the three enumerators matches no case and writes nothing.
  switch (error) {
    case CdTunnelError::PacketTooShort:
      out << "PacketTooShort";
      return;
    case CdTunnelError::InvalidMagic:
      out << "InvalidMagic";
      return;
    case CdTunnelError::SizeMismatch:
      out << "SizeMismatch";
      return;
  }
}
void write_debug(std::ostream& out, AfcError error) {
  const std::string_view name = afc_error_name(error);
  // A code outside the table can only come from a cast; show its number rather than a wrong name.
  if (name.empty()) {
    out << static_cast<std::uint32_t>(error);
  } else {
    out << name;
  }
}

// The held variant goes to the debug module's variant writer, which writes the alternative's name
// and then each payload through its own overload: Afc{AfcError::ObjectNotFound} gives
// Afc(ObjectNotFound).
void write_debug(std::ostream& out, const KestrinError& error) { write_debug(out, error.value()); }

std::ostream& operator<<(std::ostream& out, const KestrinError& error) {
  return stream_debug(out, error);
}
std::ostream& operator<<(std::ostream& out, const JsonError& error) {
  return stream_debug(out, error);
}
std::ostream& operator<<(std::ostream& out, HeartbeatError error) {
  return stream_debug(out, error);
}
std::ostream& operator<<(std::ostream& out, CdTunnelError error) {
  return stream_debug(out, error);
}
std::ostream& operator<<(std::ostream& out, AfcError error) { return stream_debug(out, error); }

namespace remote_pairing_error {
// Writes, for example, UnknownTlv{6} as UnknownTlv(6), since write_value widens the one-byte
// payload to a number, and ChachaEncryption as ChachaEncryption(Error).
std::ostream& operator<<(std::ostream& out, const RemotePairingError& error) {
  return stream_debug(out, error);
}
}  // namespace remote_pairing_error

}  // namespace kestrin
