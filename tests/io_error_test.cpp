// I/O errors: the kind of an errno, and the conversion from error codes.
#include "src/io_error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>
#include <system_error>

#include "src/debug.hpp"

namespace kestrin {
namespace {

// One expected classification: an errno value and the IoErrorKind it must map to.
struct KindRow {
  int code;
  IoErrorKind kind;
};

// EACCES and EPERM share PermissionDenied. ECANCELED and 0 have no kind of their own and fall to
// Uncategorized.
TEST(IoErrorKindFromErrno, ClassifiesLikeTheStandardLibrary) {
  const KindRow rows[] = {
      {ECONNREFUSED, IoErrorKind::ConnectionRefused},
      {ECONNRESET, IoErrorKind::ConnectionReset},
      {EPIPE, IoErrorKind::BrokenPipe},
      {ENOENT, IoErrorKind::NotFound},
      {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied},
      {EADDRINUSE, IoErrorKind::AddrInUse},
      {EAGAIN, IoErrorKind::WouldBlock},
      {ETIMEDOUT, IoErrorKind::TimedOut},
      {ENOSPC, IoErrorKind::StorageFull},
      {EROFS, IoErrorKind::ReadOnlyFilesystem},
      {ENETDOWN, IoErrorKind::NetworkDown},
      {ECANCELED, IoErrorKind::Uncategorized},
      {0, IoErrorKind::Uncategorized},
  };
  for (const KindRow& row : rows) {
    // Puts the failing row's errno in the failure message, since the loop hides which row failed.
    SCOPED_TRACE(row.code);
    EXPECT_EQ(io_error_kind_from_errno(row.code), row.kind);
  }
}

// A code that carries an errno, whether from Asio's system errors or from std::errc, equals the
// IoError built straight from that errno. Asio's eof and not_found have no errno and become Custom
// errors. eof also becomes UnexpectedEof with the fixed text "early eof". not_found keeps its own
// category's message.
TEST(IoErrorFromErrorCode, KeepsErrnoAndTurnsEndOfFileIntoEarlyEof) {
  using asio::error::make_error_code;
  EXPECT_EQ(IoError::from_error_code(make_error_code(asio::error::connection_reset)),
            IoError::from_os(ECONNRESET));
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::broken_pipe)),
            IoError::from_os(EPIPE));
  EXPECT_EQ(debug_text(IoError::from_error_code(make_error_code(asio::error::eof))),
            R"(Custom { kind: UnexpectedEof, error: "early eof" })");
  EXPECT_EQ(debug_text(IoError::from_error_code(make_error_code(asio::error::not_found))),
            R"(Custom { kind: NotFound, error: "Element not found" })");
}

}  // namespace
}  // namespace kestrin
