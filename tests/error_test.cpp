// Debug texts of KestrinError and its payloads.
#include "src/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>

namespace kestrin {
namespace {

namespace ke = kestrin_error;
namespace rp = remote_pairing_error;

// One case of the debug form. error is built from a payload by KestrinError's converting
// constructor, so a row names only the payload.
struct DebugRow {
  const char* name;
  KestrinError error;
  std::string expected;
};

// Rows cover each shape a variant can take: a bare unit name, a tuple payload in parentheses,
// named fields in braces, nested enumerations, quoted strings with their quote and line feed
// escaped, byte lists in brackets, and floats in their shortest form with a fraction. The two Os
// rows expect the platform's errno codes and messages, 2 and 111 here.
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
  // Every row is checked through both debug_text and operator<<, so the two ways of getting the
  // text cannot drift apart.
  for (const DebugRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(debug_text(row.error), row.expected);
    std::ostringstream streamed;
    // Writing to a stream must produce exactly the text that debug_text returns.
    streamed << row.error;
    EXPECT_EQ(streamed.str(), row.expected);
  }
}

TEST(KestrinErrorDebug, WrappingPicksTheVariant) {
  // Constructing from an IoError, a JsonError or a RemotePairingError picks the Socket, Json or
  // RemotePairing alternative, as is<> reports.
  EXPECT_TRUE(KestrinError(IoError::from_kind(IoErrorKind::BrokenPipe)).is<ke::Socket>());
  EXPECT_TRUE(KestrinError(JsonError{"trailing characters", 1, 3}).is<ke::Json>());
  // Copy-initialisation uses the same converting constructor that the rows rely on.
  const KestrinError error = RemotePairingError{rp::MalformedTlv{}};
  // ASSERT rather than EXPECT, because the next line dereferences what get_if returns, so the test
  // must stop here if the alternative is wrong.
  ASSERT_TRUE(error.is<ke::RemotePairing>());
  // The wrapped RemotePairingError keeps its own inner alternative in its error member.
  EXPECT_TRUE(std::holds_alternative<rp::MalformedTlv>(error.get_if<ke::RemotePairing>()->error));
}

}  // namespace
}  // namespace kestrin
