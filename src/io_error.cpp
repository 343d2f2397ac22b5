// The I/O error: errno classification, conversion from error codes and its debug text.
#include "src/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include "src/debug.hpp"

namespace kestrin {

// Every enumerator has its own case, so a new kind also needs a case here, or it falls through to
// the final return.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::HostUnreachable:
      return "HostUnreachable";
    case IoErrorKind::NetworkUnreachable:
      return "NetworkUnreachable";
    case IoErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoErrorKind::NotConnected:
      return "NotConnected";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoErrorKind::NetworkDown:
      return "NetworkDown";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoErrorKind::FilesystemLoop:
      return "FilesystemLoop";
    case IoErrorKind::StaleNetworkFileHandle:
      return "StaleNetworkFileHandle";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::StorageFull:
      return "StorageFull";
    case IoErrorKind::NotSeekable:
      return "NotSeekable";
    case IoErrorKind::FilesystemQuotaExceeded:
      return "FilesystemQuotaExceeded";
    case IoErrorKind::FileTooLarge:
      return "FileTooLarge";
    case IoErrorKind::ResourceBusy:
      return "ResourceBusy";
    case IoErrorKind::ExecutableFileBusy:
      return "ExecutableFileBusy";
    case IoErrorKind::Deadlock:
      return "Deadlock";
    case IoErrorKind::CrossesDevices:
      return "CrossesDevices";
    case IoErrorKind::TooManyLinks:
      return "TooManyLinks";
    case IoErrorKind::InvalidFilename:
      return "InvalidFilename";
    case IoErrorKind::ArgumentListTooLong:
      return "ArgumentListTooLong";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::Other:
      return "Other";
    case IoErrorKind::Uncategorized:
      return "Uncategorized";
  }
  // Reached only by a value outside the enumerators, such as one cast from a raw byte.
  return "Uncategorized";
}

// The kinds InvalidData, WriteZero, UnexpectedEof, Other and a few more never come out of this
// mapping; they arise only from the other constructors.
IoErrorKind io_error_kind_from_errno(int code) {
  // EAGAIN and EWOULDBLOCK may share a value, so they cannot both be switch labels.
  if (code == EAGAIN || code == EWOULDBLOCK) return IoErrorKind::WouldBlock;
  switch (code) {
    case E2BIG:
      return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EDEADLK:
      return IoErrorKind::Deadlock;
    case EDQUOT:
      return IoErrorKind::FilesystemQuotaExceeded;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ELOOP:
      return IoErrorKind::FilesystemLoop;
    case ENOENT:
      return IoErrorKind::NotFound;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case ENOSYS:
      return IoErrorKind::Unsupported;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case ENETDOWN:
      return IoErrorKind::NetworkDown;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE:
      return IoErrorKind::NotSeekable;
    case ESTALE:
      return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ETXTBSY:
      return IoErrorKind::ExecutableFileBusy;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    // Both the permission and the access errno map to the same kind, so the kind alone cannot tell
    // them apart; raw_os_error still can.
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    // Any errno not listed, zero included, becomes Uncategorized.
    default:
      return IoErrorKind::Uncategorized;
  }
}

// The code is kept as raw_os_error. For example, ECONNREFUSED gives kind ConnectionRefused while
// the number itself stays available to callers.
IoError IoError::from_os(int code) {
  // The system's own text, as strerror gives it ("Unknown error N" for numbers it lacks).
  return IoError(Repr::Os, io_error_kind_from_errno(code), code,
                 std::generic_category().message(code));
}

// Code 0 and empty text; the debug form shows only the kind, as "Kind(TimedOut)".
IoError IoError::from_kind(IoErrorKind kind) { return IoError(Repr::Simple, kind, 0, {}); }

// Custom and SimpleMessage hold the same fields; only repr sets them apart, and it picks the debug
// label and field name.
IoError IoError::custom(IoErrorKind kind, std::string error) {
  return IoError(Repr::Custom, kind, 0, std::move(error));
}

IoError IoError::simple_message(IoErrorKind kind, std::string message) {
  return IoError(Repr::SimpleMessage, kind, 0, std::move(message));
}

namespace {

// Asio's own categories are recognised by name so that this file needs no Asio headers.
// Values are those of asio::error::misc_errors and asio::error::netdb_errors.
constexpr int kAsioMiscAlreadyOpen = 1;
constexpr int kAsioMiscEof = 2;
constexpr int kAsioMiscNotFound = 3;
// A separate category, so its value 1 does not clash with kAsioMiscAlreadyOpen.
constexpr int kAsioNetdbHostNotFound = 1;

IoErrorKind kind_of_foreign_code(std::string_view category, int value) {
  if (category == "asio.misc") {
    if (value == kAsioMiscAlreadyOpen) return IoErrorKind::AlreadyExists;
    if (value == kAsioMiscNotFound) return IoErrorKind::NotFound;
  }
  if (category == "asio.netdb" && value == kAsioNetdbHostNotFound) return IoErrorKind::NotFound;
  return IoErrorKind::Other;
}

}  // namespace

// The order matters: errno-bearing categories first, then Asio's end of file, then the name-based
// mapping for the rest.
IoError IoError::from_error_code(const std::error_code& ec) {
  const std::error_category& category = ec.category();
  const std::string_view name = category.name();
  // Asio reports socket failures in a system category of its own, still holding errno values.
  if (category == std::system_category() || category == std::generic_category() ||
      name == "asio.system") {
    // Only the number carries over: from_os rebuilds the message through the generic category, so
    // Asio's own text for the code is not kept.
    return from_os(ec.value());
  }
  // The reader that hits the end of the stream inside a frame reports it this way, whichever
  // of the three reads it was.
  if (name == "asio.misc" && ec.value() == kAsioMiscEof) {
    return custom(IoErrorKind::UnexpectedEof, "early eof");
  }
  // Other categories keep their own message as the inner error text; for example, asio.netdb value
  // 1 becomes Custom with kind NotFound.
  return custom(kind_of_foreign_code(name, ec.value()), ec.message());
}

// Each repr has its own layout, and the kind is written by name. Text fields go through
// debug_quote, while the Os code is printed as a plain number.
void write_debug(std::ostream& out, const IoError& error) {
  const std::string_view kind = io_error_kind_name(error.kind());
  // No default case: a repr outside the enumerators writes nothing at all.
  switch (error.repr()) {
    case IoError::Repr::Os:
      out << "Os { code: " << error.raw_os_error() << ", kind: " << kind
          << ", message: " << debug_quote(error.text()) << " }";
      return;
    case IoError::Repr::Simple:
      out << "Kind(" << kind << ")";
      return;
    case IoError::Repr::Custom:
      out << "Custom { kind: " << kind << ", error: " << debug_quote(error.text()) << " }";
      return;
    case IoError::Repr::SimpleMessage:
      out << "Error { kind: " << kind << ", message: " << debug_quote(error.text()) << " }";
      return;
  }
}

// Returns the stream so that insertions can be chained after the error's debug text.
std::ostream& operator<<(std::ostream& out, const IoError& error) {
  write_debug(out, error);
  return out;
}

}  // namespace kestrin
