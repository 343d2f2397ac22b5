// The I/O error carried by KestrinError::Socket: an operating-system error, a bare kind,
// or a kind with a message, shown the way the pairing tools have always shown them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrin {

// Names follow the long-standing I/O error kind names that users see in the tools' output.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

[[nodiscard]] std::string_view io_error_kind_name(IoErrorKind kind);

// Maps an errno value to its kind, the way the operating-system variant is classified.
[[nodiscard]] IoErrorKind io_error_kind_from_errno(int code);

class IoError {
 public:
  enum class Repr : std::uint8_t { Os, Simple, Custom, SimpleMessage };

  // Os { code, kind, message }: kind and message come from the errno value.
  [[nodiscard]] static IoError from_os(int code);
  // Kind(kind)
  [[nodiscard]] static IoError from_kind(IoErrorKind kind);
  // Custom { kind, error: "<text>" }: an attached inner error whose debug text is a quoted text.
  [[nodiscard]] static IoError custom(IoErrorKind kind, std::string error);
  // Error { kind, message: "<text>" }
  [[nodiscard]] static IoError simple_message(IoErrorKind kind, std::string message);
  // Converts an error_code from Asio or the standard library: system errors keep their errno,
  // Asio's end of file becomes Custom { kind: UnexpectedEof, error: "early eof" }.
  [[nodiscard]] static IoError from_error_code(const std::error_code& ec);

  [[nodiscard]] Repr repr() const { return repr_; }
  [[nodiscard]] IoErrorKind kind() const { return kind_; }
  [[nodiscard]] int raw_os_error() const { return code_; }
  [[nodiscard]] const std::string& text() const { return text_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Repr repr, IoErrorKind kind, int code, std::string text)
      : repr_(repr), kind_(kind), code_(code), text_(std::move(text)) {}

  Repr repr_;
  IoErrorKind kind_;
  int code_;
  std::string text_;  // message (Os, SimpleMessage) or inner error text (Custom)
};

void write_debug(std::ostream& out, const IoError& error);
std::ostream& operator<<(std::ostream& out, const IoError& error);

}  // namespace kestrin
