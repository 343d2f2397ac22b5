// Debug texts of KestrinError, its payloads, and the I/O error conversions.
#include "src/error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <system_error>

#include "src/utf8.hpp"

namespace kestrin {
namespace {

namespace ke = kestrin_error;
namespace rp = remote_pairing_error;

struct DebugRow {
  const char* name;
  KestrinError error;
  std::string expected;
};

TEST(KestrinErrorDebug, ShowsEachShapeOfVariant) {
  const DebugRow rows[] = {
      {"stream ends inside a frame", IoError::custom(IoErrorKind::UnexpectedEof, "early eof"),
       R"(Socket(Custom { kind: UnexpectedEof, error: "early eof" }))"},
      {"write accepts nothing", IoError::from_kind(IoErrorKind::WriteZero),
       "Socket(Kind(WriteZero))"},
      {"fixed message", IoError::simple_message(IoErrorKind::Other, "background task failed"),
       R"(Socket(Error { kind: Other, message: "background task failed" }))"},
      {"no such file", IoError::from_os(ENOENT),
       R"(Socket(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {"refused", IoError::from_os(ECONNREFUSED),
       R"(Socket(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }))"},
      {"empty body", JsonError{"EOF while parsing a value", 1, 0},
       R"(Json(Error("EOF while parsing a value", line: 1, column: 0)))"},
      {"short key", ke::NotEnoughBytes{32, 31}, "NotEnoughBytes(32, 31)"},
      {"two sizes", ke::FfiBufferTooSmall{8, 0}, "FfiBufferTooSmall(8, 0)"},
      {"srp", RemotePairingError{rp::SrpAuthFailed{}}, "RemotePairing(SrpAuthFailed)"},
      {"aead", RemotePairingError{rp::ChachaEncryption{}},
       "RemotePairing(ChachaEncryption(Error))"},
      {"unknown tlv", RemotePairingError{rp::UnknownTlv{30}}, "RemotePairing(UnknownTlv(30))"},
      {"malformed tlv", RemotePairingError{rp::MalformedTlv{}}, "RemotePairing(MalformedTlv)"},
      {"verify failed", RemotePairingError{rp::PairVerifyFailed{}},
       "RemotePairing(PairVerifyFailed)"},
      {"refusal with quote and line feed",
       RemotePairingError{rp::PairingRejected{"say \"no\"\nagain"}},
       R"(RemotePairing(PairingRejected("say \"no\"\nagain")))"},
      {"refusal without text", RemotePairingError{rp::PairingRejected{""}},
       R"(RemotePairing(PairingRejected("")))"},
      {"foreign payload", RemotePairingError{rp::Base64DecodeError{{"InvalidByte(0, 33)"}}},
       "RemotePairing(Base64DecodeError(InvalidByte(0, 33)))"},
      {"unexpected response", ke::UnexpectedResponse{"missing public key in pair-verify TLV data"},
       R"(UnexpectedResponse("missing public key in pair-verify TLV data"))"},
      {"named fields", ke::Restore{restore_error::DeviceReported{-3, "x"}},
       R"(Restore(DeviceReported { amr_error: -3, detail: "x" }))"},
      {"nested named fields", ke::Cryptexd{cryptexd_error::RoutineFailed{"mount", "busy"}},
       R"(Cryptexd(RoutineFailed { routine: "mount", detail: "busy" }))"},
      {"static text", ke::Usbmuxd{usbmuxd_error::MissingField{"DeviceID"}},
       R"(Usbmuxd(MissingField("DeviceID")))"},
      {"one-byte integer", ke::Xpc{xpc_error::UnknownFrame{7}}, "Xpc(UnknownFrame(7))"},
      {"sixteen-bit integer", ke::Restore{restore_error::DataPortConnect{62078}},
       "Restore(DataPortConnect(62078))"},
      {"unit of nested", ke::Restore{restore_error::Cancelled{}}, "Restore(Cancelled)"},
      {"plain enumeration", ke::Heartbeat{HeartbeatError::SleepyTime}, "Heartbeat(SleepyTime)"},
      {"tunnel", ke::CdTunnel{CdTunnelError::SizeMismatch}, "CdTunnel(SizeMismatch)"},
      {"afc after the gap", ke::Afc{AfcError::MuxError}, "Afc(MuxError)"},
      {"bytes", ke::CrashReportMoverBadResponse{{1, 2, 255}},
       "CrashReportMoverBadResponse([1, 2, 255])"},
      {"no bytes", ke::CrashReportMoverBadResponse{{}}, "CrashReportMoverBadResponse([])"},
      {"whole seconds", ke::XcTestTimeout{1.0}, "XcTestTimeout(1.0)"},
      {"half second", ke::XcTestTimeout{0.5}, "XcTestTimeout(0.5)"},
      // Unit variants spread over the enumeration catch a name table out of step.
      {"first unit", ke::Timeout{}, "Timeout"},
      {"utf8 unit", ke::Utf8Error{}, "Utf8Error"},
      {"middle unit", ke::ImageNotMounted{}, "ImageNotMounted"},
      {"after restore", ke::PairingDialogResponsePending{}, "PairingDialogResponsePending"},
      {"before heartbeat", ke::InvalidArgument{}, "InvalidArgument"},
      {"after cryptexd", ke::MisagentFailure{}, "MisagentFailure"},
      {"last unit", ke::TestRunnerDisconnected{}, "TestRunnerDisconnected"},
  };
  for (const DebugRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(debug_text(row.error), row.expected);
    std::ostringstream streamed;
    streamed << row.error;
    EXPECT_EQ(streamed.str(), row.expected);
  }
}

TEST(KestrinErrorDebug, WrappingPicksTheVariant) {
  EXPECT_TRUE(KestrinError(IoError::from_kind(IoErrorKind::BrokenPipe)).is<ke::Socket>());
  EXPECT_TRUE(KestrinError(JsonError{"trailing characters", 1, 3}).is<ke::Json>());
  const KestrinError error = RemotePairingError{rp::MalformedTlv{}};
  ASSERT_TRUE(error.is<ke::RemotePairing>());
  EXPECT_TRUE(std::holds_alternative<rp::MalformedTlv>(error.get_if<ke::RemotePairing>()->error));
}

struct QuoteRow {
  const char* name;
  std::string text;
  std::string expected;
};

void expect_quoted(std::span<const QuoteRow> rows) {
  for (const QuoteRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(debug_quote(row.text), row.expected);
  }
}

TEST(DebugQuote, EscapesLikeTheTools) {
  const QuoteRow rows[] = {
      {"plain", "abc", R"("abc")"},
      {"backslash and quote", R"(a\b"c)", R"("a\\b\"c")"},
      {"named controls", std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"other control", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"single quote stays", "it's", R"("it's")"},
      {"printable non-ASCII stays", "caf\u00e9 \u6771\u4eac \U0001F600",
       "\"caf\u00e9 \u6771\u4eac \U0001F600\""},
      {"C1 control", "\u0085", R"("\u{85}")"},
      {"no-break space", "\u00a0", R"("\u{a0}")"},
      {"zero-width space", "\u200b", R"("\u{200b}")"},
      {"combining mark", "e\u0301", R"("e\u{301}")"},
      {"invalid UTF-8 becomes a replacement",
       "a\xff"
       "b",
       "\"a\uFFFDb\""},
      {"truncated sequence is one replacement", "\xe6\x9d", "\"\uFFFD\""},
      {"encoded surrogate is invalid UTF-8", "\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
  };
  expect_quoted(rows);
}

// The text of one code point, so that a row names the code point it is about.
std::string text_of(char32_t code_point) {
  std::string text;
  append_utf8(text, code_point);
  return text;
}

// A few code points of each class that the escape table covers, with neighbours that stay raw:
// letters of other planes and scripts, an emoji and its skin-tone modifier.
TEST(DebugQuote, EscapesByUnicodeClass) {
  const QuoteRow rows[] = {
      {"Grapheme_Extend, acute accent", text_of(0x0300), R"("\u{300}")"},
      {"Grapheme_Extend, Thai vowel mark", text_of(0x0e31), R"("\u{e31}")"},
      {"Grapheme_Extend, Devanagari vowel sign", text_of(0x0941), R"("\u{941}")"},
      {"Grapheme_Extend, enclosing circle", text_of(0x20dd), R"("\u{20dd}")"},
      {"Grapheme_Extend, a letter modifier", text_of(0xff9e), R"("\u{ff9e}")"},
      {"Cc, DEL", text_of(0x7f), R"("\u{7f}")"},
      {"Cc, C1 next line", text_of(0x85), R"("\u{85}")"},
      {"Cf, soft hyphen", text_of(0x00ad), R"("\u{ad}")"},
      {"Cf, zero-width space", text_of(0x200b), R"("\u{200b}")"},
      {"Cf, language tag", text_of(0xe0001), R"("\u{e0001}")"},
      {"Co, private use", text_of(0xe000), R"("\u{e000}")"},
      {"Co, plane 16 private use", text_of(0x10fffd), R"("\u{10fffd}")"},
      {"Cn, unassigned Greek", text_of(0x0378), R"("\u{378}")"},
      {"Cn, noncharacter", text_of(0xfffe), R"("\u{fffe}")"},
      {"Cn, past the last plane-3 ideograph", text_of(0x323b0), R"("\u{323b0}")"},
      {"Cn, plane 4", text_of(0x40000), R"("\u{40000}")"},
      {"Cn, plane 14 start", text_of(0xe0000), R"("\u{e0000}")"},
      {"Cn, last code point", text_of(0x10ffff), R"("\u{10ffff}")"},
      {"Zl", text_of(0x2028), R"("\u{2028}")"},
      {"Zp", text_of(0x2029), R"("\u{2029}")"},
      {"Zs, no-break space", text_of(0x00a0), R"("\u{a0}")"},
      {"Zs, em space", text_of(0x2003), R"("\u{2003}")"},
      {"Zs, ideographic space", text_of(0x3000), R"("\u{3000}")"},
      {"the plain space stays", text_of(0x20), R"(" ")"},
      {"tilde stays", text_of(0x7e), R"("~")"},
      {"Latin letter stays", text_of(0x00e9), "\"\u00e9\""},
      {"Thai letter stays", text_of(0x0e01), "\"\u0e01\""},
      {"ideograph stays", text_of(0x65e5), "\"\u65e5\""},
      {"plane-3 ideograph stays", text_of(0x30000), "\"\U00030000\""},
      {"emoji stays", text_of(0x1f600), "\"\U0001F600\""},
      {"skin-tone modifier stays", text_of(0x1f3fb), "\"\U0001F3FB\""},
      {"replacement character stays", text_of(0xfffd), "\"\uFFFD\""},
  };
  expect_quoted(rows);
}

struct FloatRow {
  double value;
  const char* expected;
};

TEST(DebugFloat, ShortestRoundTripWithFraction) {
  const FloatRow rows[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.25e-7, "1.25e-7"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const FloatRow& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(debug_float(row.value), row.expected);
  }
}

struct KindRow {
  int code;
  IoErrorKind kind;
};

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
    SCOPED_TRACE(row.code);
    EXPECT_EQ(io_error_kind_from_errno(row.code), row.kind);
  }
}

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
