// Debug texts of KestrinError and of everything it can carry.
#include "src/error.hpp"

#include "src/debug.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <sstream>
#include <system_error>

namespace kestrin {
namespace {

// ---- payload values ---------------------------------------------------------------------------

void write_value(std::ostream& out, std::string_view text) { out << debug_quote(text); }
void write_value(std::ostream& out, const std::string& text) { out << debug_quote(text); }
void write_value(std::ostream& out, double value) { out << debug_float(value); }
void write_value(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
  out << debug_bytes(bytes);
}
// Through a wide type so that one-byte integers print as numbers, not characters.
template <std::integral T>
void write_value(std::ostream& out, T value) {
  if constexpr (std::is_signed_v<T>) {
    out << static_cast<long long>(value);
  } else {
    out << static_cast<unsigned long long>(value);
  }
}
void write_value(std::ostream& out, const IoError& error) { write_debug(out, error); }
void write_value(std::ostream& out, const JsonError& error) { write_debug(out, error); }
void write_value(std::ostream& out, const AeadError& error) { write_debug(out, error); }
void write_value(std::ostream& out, const ForeignError& error) { write_debug(out, error); }
void write_value(std::ostream& out, HeartbeatError error) { write_debug(out, error); }
void write_value(std::ostream& out, CdTunnelError error) { write_debug(out, error); }
void write_value(std::ostream& out, AfcError error) { write_debug(out, error); }
void write_value(std::ostream& out, const RestoreError& error) { write_debug(out, error); }
void write_value(std::ostream& out, const UsbmuxdError& error) { write_debug(out, error); }
void write_value(std::ostream& out, const RemotePairingError& error) { write_debug(out, error); }
void write_value(std::ostream& out, const XpcError& error) { write_debug(out, error); }
void write_value(std::ostream& out, const DvtError& error) { write_debug(out, error); }
void write_value(std::ostream& out, const InstallationProxyError& error) {
  write_debug(out, error);
}
void write_value(std::ostream& out, const CoreDeviceError& error) { write_debug(out, error); }
void write_value(std::ostream& out, const CryptexdError& error) { write_debug(out, error); }

// ---- variant shapes ---------------------------------------------------------------------------

template <typename... Payloads>
void write_tuple(std::ostream& out, std::string_view name, const Payloads&... payloads) {
  out << name << '(';
  const char* separator = "";
  ((out << separator, write_value(out, payloads), separator = ", "), ...);
  out << ')';
}

template <typename... Values>
void write_struct(std::ostream& out, std::string_view name,
                  const std::pair<std::string_view, const Values&>&... fields) {
  out << name << " { ";
  const char* separator = "";
  ((out << separator << fields.first << ": ", write_value(out, fields.second),
    separator = ", "),
   ...);
  out << " }";
}

template <typename V>
std::pair<std::string_view, const V&> field(std::string_view name, const V& value) {
  return {name, value};
}

// The variants with two payloads or with named fields; every other variant has none or one.
void write_alternative(std::ostream& out, std::string_view name,
                       const kestrin_error::NotEnoughBytes& v) {
  write_tuple(out, name, v.expected, v.actual);
}
void write_alternative(std::ostream& out, std::string_view name,
                       const kestrin_error::FfiBufferTooSmall& v) {
  write_tuple(out, name, v.first, v.second);
}
void write_alternative(std::ostream& out, std::string_view name,
                       const restore_error::DeviceReported& v) {
  write_struct(out, name, field("amr_error", v.amr_error), field("detail", v.detail));
}
void write_alternative(std::ostream& out, std::string_view name,
                       const cryptexd_error::RoutineFailed& v) {
  write_struct(out, name, field("routine", v.routine), field("detail", v.detail));
}
template <typename T>
void write_alternative(std::ostream& out, std::string_view name, const T& v) {
  if constexpr (std::is_empty_v<T>) {
    out << name;
  } else {
    const auto& [payload] = v;
    write_tuple(out, name, payload);
  }
}

// Names of each enumeration's variants, in the order of the std::variant's alternatives.
template <typename Variant, std::size_t N>
void write_variant(std::ostream& out, const Variant& value,
                   const std::array<std::string_view, N>& names) {
  static_assert(std::variant_size_v<Variant> == N, "one name per alternative");
  std::visit([&](const auto& v) { write_alternative(out, names[value.index()], v); }, value);
}

constexpr std::array<std::string_view, 56> kKestrinErrorNames = {
    "Socket",
    "PemParseFailed",
    "Rustls",
    "TlsBuilderFailed",
    "Timeout",
    "Plist",
    "Utf8",
    "Utf8Error",
    "Json",
    "AddrParseError",
    "NotEnoughBytes",
    "IntegerOverflow",
    "Http",
    "UnexpectedResponse",
    "GetProhibited",
    "UnknownErrorType",
    "InternalError",
    "SessionInactive",
    "InvalidHostID",
    "NoEstablishedConnection",
    "NotFound",
    "ServiceNotFound",
    "DeviceNotFound",
    "DeviceLocked",
    "DeveloperModeNotEnabled",
    "UnsupportedWatchKey",
    "MalformedCommand",
    "CanceledByUser",
    "BadBuildManifest",
    "ImageNotMounted",
    "Restore",
    "PairingDialogResponsePending",
    "UserDeniedPairing",
    "PasswordProtected",
    "FfiInvalidArg",
    "FfiInvalidString",
    "FfiBufferTooSmall",
    "InvalidArgument",
    "Heartbeat",
    "CdTunnel",
    "Usbmuxd",
    "RemotePairing",
    "Xpc",
    "Dvt",
    "Afc",
    "InstallationProxy",
    "CoreDevice",
    "Cryptexd",
    "MisagentFailure",
    "CrashReportMoverBadResponse",
    "NotificationProxyDeath",
    "ApplicationVerificationFailed",
    "AppNotInstalled",
    "TestRunnerTimeout",
    "TestRunnerDisconnected",
    "XcTestTimeout",
};

constexpr std::array<std::string_view, 17> kRestoreErrorNames = {
    "ComponentNotFound", "Ipsw",         "Img4",           "Baseband",        "BasebandRejected",
    "Asr",               "NoFilesystemImage", "DataPortConnect", "Recovery",  "Stashbag",
    "TssResponse",       "MissingField", "RestoredCrashed", "DeviceReported", "Unsupported",
    "Cancelled",         "Other",
};

constexpr std::array<std::string_view, 7> kUsbmuxdErrorNames = {
    "ConnectionRefused", "BadCommand",          "BadDevice",          "BadVersion",
    "MissingField",      "UnexpectedFieldType", "UnknownMessageType",
};

constexpr std::array<std::string_view, 10> kXpcErrorNames = {
    "UnknownFrame",   "UnknownHttpSetting",   "UninitializedStreamId", "UnknownXpcType",
    "MalformedXpc",   "InvalidXpcMagic",      "UnexpectedXpcVersion",  "InvalidCString",
    "HttpStreamReset", "HttpGoAway",
};

constexpr std::array<std::string_view, 5> kDvtErrorNames = {
    "NsKeyedArchiveError", "UnknownAuxValueType", "UnknownChannel", "DisableMemoryLimitFailed",
    "InvalidXCTestRunnerEnvironment",
};

constexpr std::array<std::string_view, 2> kInstallationProxyErrorNames = {
    "OperationFailed",
    "MalformedPackageArchive",
};

constexpr std::array<std::string_view, 9> kCoreDeviceErrorNames = {
    "DeviceError",
    "MissingField",
    "MalformedField",
    "Negotiation",
    "TooManyTouchscreenContacts",
    "InvalidTouchscreenContactIdentity",
    "DuplicateTouchscreenContactIdentity",
    "NoTouchscreenContacts",
    "InvalidArgument",
};

constexpr std::array<std::string_view, 4> kCryptexdErrorNames = {
    "RoutineFailed",
    "MissingField",
    "MalformedNonce",
    "BadDdiBundle",
};

constexpr std::array<std::string_view, 7> kRemotePairingErrorNames = {
    "UnknownTlv",        "MalformedTlv",     "PairingRejected", "Base64DecodeError",
    "PairVerifyFailed",  "SrpAuthFailed",    "ChachaEncryption",
};

std::string_view afc_error_name(AfcError error) {
  switch (error) {
    case AfcError::Success: return "Success";
    case AfcError::UnknownError: return "UnknownError";
    case AfcError::OpHeaderInvalid: return "OpHeaderInvalid";
    case AfcError::NoResources: return "NoResources";
    case AfcError::ReadError: return "ReadError";
    case AfcError::WriteError: return "WriteError";
    case AfcError::UnknownPacketType: return "UnknownPacketType";
    case AfcError::InvalidArg: return "InvalidArg";
    case AfcError::ObjectNotFound: return "ObjectNotFound";
    case AfcError::ObjectIsDir: return "ObjectIsDir";
    case AfcError::PermDenied: return "PermDenied";
    case AfcError::ServiceNotConnected: return "ServiceNotConnected";
    case AfcError::OpTimeout: return "OpTimeout";
    case AfcError::TooMuchData: return "TooMuchData";
    case AfcError::EndOfData: return "EndOfData";
    case AfcError::OpNotSupported: return "OpNotSupported";
    case AfcError::ObjectExists: return "ObjectExists";
    case AfcError::ObjectBusy: return "ObjectBusy";
    case AfcError::NoSpaceLeft: return "NoSpaceLeft";
    case AfcError::OpWouldBlock: return "OpWouldBlock";
    case AfcError::IoError: return "IoError";
    case AfcError::OpInterrupted: return "OpInterrupted";
    case AfcError::OpInProgress: return "OpInProgress";
    case AfcError::InternalError: return "InternalError";
    case AfcError::MuxError: return "MuxError";
    case AfcError::NoMem: return "NoMem";
    case AfcError::NotEnoughData: return "NotEnoughData";
    case AfcError::DirNotEmpty: return "DirNotEmpty";
    case AfcError::UnknownOpcode: return "UnknownOpcode";
    case AfcError::InvalidMagic: return "InvalidMagic";
    case AfcError::MissingAttribute: return "MissingAttribute";
  }
  return {};
}

template <typename T>
std::ostream& stream_debug(std::ostream& out, const T& value) {
  write_debug(out, value);
  return out;
}

template <typename T>
std::string to_debug_text(const T& value) {
  std::ostringstream out;
  write_debug(out, value);
  return std::move(out).str();
}

}  // namespace

void write_debug(std::ostream& out, const JsonError& error) {
  out << "Error(" << debug_quote(error.message) << ", line: " << error.line
      << ", column: " << error.column << ')';
}
void write_debug(std::ostream& out, const AeadError&) { out << "Error"; }
void write_debug(std::ostream& out, const ForeignError& error) { out << error.debug; }

void write_debug(std::ostream& out, HeartbeatError error) {
  out << (error == HeartbeatError::SleepyTime ? "SleepyTime" : "Timeout");
}
void write_debug(std::ostream& out, CdTunnelError error) {
  switch (error) {
    case CdTunnelError::PacketTooShort: out << "PacketTooShort"; return;
    case CdTunnelError::InvalidMagic: out << "InvalidMagic"; return;
    case CdTunnelError::SizeMismatch: out << "SizeMismatch"; return;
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

void write_debug(std::ostream& out, const RestoreError& error) {
  write_variant(out, error, kRestoreErrorNames);
}
void write_debug(std::ostream& out, const UsbmuxdError& error) {
  write_variant(out, error, kUsbmuxdErrorNames);
}
void write_debug(std::ostream& out, const XpcError& error) {
  write_variant(out, error, kXpcErrorNames);
}
void write_debug(std::ostream& out, const DvtError& error) {
  write_variant(out, error, kDvtErrorNames);
}
void write_debug(std::ostream& out, const InstallationProxyError& error) {
  write_variant(out, error, kInstallationProxyErrorNames);
}
void write_debug(std::ostream& out, const CoreDeviceError& error) {
  write_variant(out, error, kCoreDeviceErrorNames);
}
void write_debug(std::ostream& out, const CryptexdError& error) {
  write_variant(out, error, kCryptexdErrorNames);
}
void write_debug(std::ostream& out, const RemotePairingError& error) {
  write_variant(out, error, kRemotePairingErrorNames);
}
void write_debug(std::ostream& out, const KestrinError& error) {
  write_variant(out, error.value(), kKestrinErrorNames);
}

std::string debug_text(const KestrinError& error) { return to_debug_text(error); }
std::string debug_text(const RemotePairingError& error) { return to_debug_text(error); }
std::string debug_text(const IoError& error) { return to_debug_text(error); }
std::string debug_text(const JsonError& error) { return to_debug_text(error); }
std::string debug_text(const RestoreError& error) { return to_debug_text(error); }
std::string debug_text(HeartbeatError error) { return to_debug_text(error); }
std::string debug_text(CdTunnelError error) { return to_debug_text(error); }
std::string debug_text(const UsbmuxdError& error) { return to_debug_text(error); }
std::string debug_text(const XpcError& error) { return to_debug_text(error); }
std::string debug_text(const DvtError& error) { return to_debug_text(error); }
std::string debug_text(AfcError error) { return to_debug_text(error); }
std::string debug_text(const InstallationProxyError& error) { return to_debug_text(error); }
std::string debug_text(const CoreDeviceError& error) { return to_debug_text(error); }
std::string debug_text(const CryptexdError& error) { return to_debug_text(error); }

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
std::ostream& operator<<(std::ostream& out, const RemotePairingError& error) {
  return stream_debug(out, error);
}
}  // namespace remote_pairing_error

}  // namespace kestrin
