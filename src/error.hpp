// KestrinError: the one error type of the library, with its debug text, the only text form
// of an error that the tools ever show.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/debug.hpp"
#include "src/io_error.hpp"

namespace kestrin {

// The JSON parser's or writer's error: Error("<message>", line: L, column: C).
struct JsonError {
  // Free text of the error; the debug form passes it through debug_quote, so quotes, backslashes
  // and control characters in it come out escaped.
  std::string message;
  // Printed as a plain decimal number after "line:"; zero when never set.
  std::size_t line = 0;
  // Printed after "column:" in the same way as line.
  std::size_t column = 0;
  // Defaulted equality compares message, line and column in turn, so errors that differ in any one
  // of them are unequal.
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// The authenticated cipher's error carries no detail; its debug text is `Error`.
struct AeadError {
  // With no members, any two AeadError values compare equal.
  friend bool operator==(const AeadError&, const AeadError&) = default;
};

// Errors of libraries these tools do not contain (TLS, PEM, ZIP, ...). Only their debug text
// is ever needed, so that is all they keep.
struct ForeignError {
  // Already the complete debug text of the foreign error; write_debug streams it unchanged,
  // without quotes or escapes.
  std::string debug;
  // Equality looks only at that text, so two foreign errors with identical debug text compare
  // equal.
  friend bool operator==(const ForeignError&, const ForeignError&) = default;
};

// Payload enumerations of the variants that pairing never raises. Each alternative is named
// after its variant; fields keep the payload's order.
namespace restore_error {
// Like every one-member alternative here, it shows as Name(payload), and a std::string payload is
// quoted: ComponentNotFound{"x"} shows as ComponentNotFound("x").
struct ComponentNotFound {
  static constexpr std::string_view kName = "ComponentNotFound";
  std::string value;
};
struct Ipsw {
  static constexpr std::string_view kName = "Ipsw";
  std::string value;
};
struct Img4 {
  static constexpr std::string_view kName = "Img4";
  std::string value;
};
struct Baseband {
  static constexpr std::string_view kName = "Baseband";
  std::string value;
};
struct BasebandRejected {
  static constexpr std::string_view kName = "BasebandRejected";
  std::string value;
};
struct Asr {
  static constexpr std::string_view kName = "Asr";
  std::string value;
};
// Empty, so write_alternative's is_empty_v branch prints only NoFilesystemImage, with no
// parentheses.
struct NoFilesystemImage {
  static constexpr std::string_view kName = "NoFilesystemImage";
};
// The unsigned 16-bit payload goes through write_value's integer overload, so DataPortConnect{5}
// shows as DataPortConnect(5).
struct DataPortConnect {
  static constexpr std::string_view kName = "DataPortConnect";
  std::uint16_t value;
};
struct Recovery {
  static constexpr std::string_view kName = "Recovery";
  std::string value;
};
struct Stashbag {
  static constexpr std::string_view kName = "Stashbag";
  std::string value;
};
struct TssResponse {
  static constexpr std::string_view kName = "TssResponse";
  std::string value;
};
struct MissingField {
  static constexpr std::string_view kName = "MissingField";
  std::string value;
};
struct RestoredCrashed {
  static constexpr std::string_view kName = "RestoredCrashed";
};
// Two members plus kFields select the named-field form, DeviceReported { amr_error: -1, detail:
// "x" }. The structured binding takes the members in declaration order, and write_fields pairs
// them with kFields by index, so the two must stay in the same order.
struct DeviceReported {
  static constexpr std::string_view kName = "DeviceReported";
  // write_fields checks by static_assert that this array has one name per member, here two.
  static constexpr std::array<std::string_view, 2> kFields = {"amr_error", "detail"};
  // Printed through a cast to long long, so negative codes keep their sign.
  std::int64_t amr_error;
  std::string detail;
};
struct Unsupported {
  static constexpr std::string_view kName = "Unsupported";
  std::string value;
};
struct Cancelled {
  static constexpr std::string_view kName = "Cancelled";
};
struct Other {
  static constexpr std::string_view kName = "Other";
  std::string value;
};
}  // namespace restore_error
using RestoreError =
    std::variant<restore_error::ComponentNotFound, restore_error::Ipsw, restore_error::Img4,
                 restore_error::Baseband, restore_error::BasebandRejected, restore_error::Asr,
                 restore_error::NoFilesystemImage, restore_error::DataPortConnect,
                 restore_error::Recovery, restore_error::Stashbag, restore_error::TssResponse,
                 restore_error::MissingField, restore_error::RestoredCrashed,
                 restore_error::DeviceReported, restore_error::Unsupported,
                 restore_error::Cancelled, restore_error::Other>;

// One byte wide; write_debug prints SleepyTime for that enumerator and Timeout for every other
// value.
enum class HeartbeatError : std::uint8_t { SleepyTime, Timeout };
// write_debug names each of the three enumerators and writes nothing at all for a value cast from
// any other number.
enum class CdTunnelError : std::uint8_t { PacketTooShort, InvalidMagic, SizeMismatch };

namespace usbmuxd_error {
// Like the other empty usbmuxd alternatives, it shows as its bare name, ConnectionRefused.
struct ConnectionRefused {
  static constexpr std::string_view kName = "ConnectionRefused";
};
struct BadCommand {
  static constexpr std::string_view kName = "BadCommand";
};
struct BadDevice {
  static constexpr std::string_view kName = "BadDevice";
};
struct BadVersion {
  static constexpr std::string_view kName = "BadVersion";
};
struct MissingField {
  static constexpr std::string_view kName = "MissingField";
  // A non-owning view: the characters it refers to must outlive every copy of the error, including
  // the moment its debug text is written, where write_value quotes it through debug_quote.
  std::string_view value;
};
struct UnexpectedFieldType {
  static constexpr std::string_view kName = "UnexpectedFieldType";
  // Also a view, with the same lifetime rule as MissingField's.
  std::string_view value;
};
struct UnknownMessageType {
  static constexpr std::string_view kName = "UnknownMessageType";
  // Owns its text, unlike the two view payloads above, so no outside buffer needs to stay alive.
  std::string value;
};
}  // namespace usbmuxd_error
using UsbmuxdError =
    std::variant<usbmuxd_error::ConnectionRefused, usbmuxd_error::BadCommand,
                 usbmuxd_error::BadDevice, usbmuxd_error::BadVersion, usbmuxd_error::MissingField,
                 usbmuxd_error::UnexpectedFieldType, usbmuxd_error::UnknownMessageType>;

namespace xpc_error {
struct UnknownFrame {
  static constexpr std::string_view kName = "UnknownFrame";
  // A one-byte payload; write_value widens it to unsigned long long, so UnknownFrame{7} shows as
  // UnknownFrame(7), not as the character with code 7.
  std::uint8_t value;
};
struct UnknownHttpSetting {
  static constexpr std::string_view kName = "UnknownHttpSetting";
  // Printed as a decimal number through the same integer overload.
  std::uint16_t value;
};
struct UninitializedStreamId {
  static constexpr std::string_view kName = "UninitializedStreamId";
};
struct UnknownXpcType {
  static constexpr std::string_view kName = "UnknownXpcType";
  // Also a plain decimal in the debug text, UnknownXpcType(n).
  std::uint32_t value;
};
struct MalformedXpc {
  static constexpr std::string_view kName = "MalformedXpc";
};
struct InvalidXpcMagic {
  static constexpr std::string_view kName = "InvalidXpcMagic";
};
struct UnexpectedXpcVersion {
  static constexpr std::string_view kName = "UnexpectedXpcVersion";
};
struct InvalidCString {
  static constexpr std::string_view kName = "InvalidCString";
};
struct HttpStreamReset {
  static constexpr std::string_view kName = "HttpStreamReset";
};
struct HttpGoAway {
  static constexpr std::string_view kName = "HttpGoAway";
  // The owned string is quoted with escapes, so a text holding a newline shows as
  // HttpGoAway("a\nb").
  std::string value;
};
}  // namespace xpc_error
using XpcError = std::variant<xpc_error::UnknownFrame, xpc_error::UnknownHttpSetting,
                              xpc_error::UninitializedStreamId, xpc_error::UnknownXpcType,
                              xpc_error::MalformedXpc, xpc_error::InvalidXpcMagic,
                              xpc_error::UnexpectedXpcVersion, xpc_error::InvalidCString,
                              xpc_error::HttpStreamReset, xpc_error::HttpGoAway>;

namespace dvt_error {
struct NsKeyedArchiveError {
  static constexpr std::string_view kName = "NsKeyedArchiveError";
  // The payload is a ForeignError, so write_value falls to its write_debug overload and the stored
  // text appears unquoted inside the parentheses, NsKeyedArchiveError(text).
  ForeignError value;
};
struct UnknownAuxValueType {
  static constexpr std::string_view kName = "UnknownAuxValueType";
  std::uint32_t value;
};
struct UnknownChannel {
  static constexpr std::string_view kName = "UnknownChannel";
  std::uint32_t value;
};
struct DisableMemoryLimitFailed {
  static constexpr std::string_view kName = "DisableMemoryLimitFailed";
};
struct InvalidXCTestRunnerEnvironment {
  static constexpr std::string_view kName = "InvalidXCTestRunnerEnvironment";
  std::string value;
};
}  // namespace dvt_error
using DvtError = std::variant<dvt_error::NsKeyedArchiveError, dvt_error::UnknownAuxValueType,
                              dvt_error::UnknownChannel, dvt_error::DisableMemoryLimitFailed,
                              dvt_error::InvalidXCTestRunnerEnvironment>;

// Numbered with fixed values and with no enumerators for 24 to 29; write_debug prints a name for
// each enumerator and the bare number for any value without one, so a cast from 25 shows as 25.
enum class AfcError : std::uint32_t {
  // A value-initialised AfcError{} holds 0, so it is Success and prints as such.
  Success = 0,
  UnknownError = 1,
  OpHeaderInvalid = 2,
  NoResources = 3,
  ReadError = 4,
  WriteError = 5,
  UnknownPacketType = 6,
  InvalidArg = 7,
  ObjectNotFound = 8,
  ObjectIsDir = 9,
  PermDenied = 10,
  ServiceNotConnected = 11,
  OpTimeout = 12,
  TooMuchData = 13,
  EndOfData = 14,
  OpNotSupported = 15,
  ObjectExists = 16,
  ObjectBusy = 17,
  NoSpaceLeft = 18,
  OpWouldBlock = 19,
  IoError = 20,
  OpInterrupted = 21,
  OpInProgress = 22,
  InternalError = 23,
  MuxError = 30,
  NoMem = 31,
  NotEnoughData = 32,
  DirNotEmpty = 33,
  UnknownOpcode = 34,
  InvalidMagic = 35,
  MissingAttribute = 36,
};

namespace installation_proxy_error {
struct OperationFailed {
  static constexpr std::string_view kName = "OperationFailed";
  std::string value;
};
// The ForeignError payload shows unquoted, as in the other foreign payloads.
struct MalformedPackageArchive {
  static constexpr std::string_view kName = "MalformedPackageArchive";
  ForeignError value;
};
}  // namespace installation_proxy_error
using InstallationProxyError = std::variant<installation_proxy_error::OperationFailed,
                                            installation_proxy_error::MalformedPackageArchive>;

namespace core_device_error {
struct DeviceError {
  static constexpr std::string_view kName = "DeviceError";
  std::string value;
};
struct MissingField {
  static constexpr std::string_view kName = "MissingField";
  // Another non-owning view: its text must outlive the error.
  std::string_view value;
};
struct MalformedField {
  static constexpr std::string_view kName = "MalformedField";
  std::string_view value;
};
struct Negotiation {
  static constexpr std::string_view kName = "Negotiation";
  std::string value;
};
struct TooManyTouchscreenContacts {
  static constexpr std::string_view kName = "TooManyTouchscreenContacts";
  // A count printed through the unsigned long long cast, e.g. TooManyTouchscreenContacts(11).
  std::size_t value;
};
struct InvalidTouchscreenContactIdentity {
  static constexpr std::string_view kName = "InvalidTouchscreenContactIdentity";
  // One byte, printed as its number, so identity 0 shows as InvalidTouchscreenContactIdentity(0),
  // not as a NUL character.
  std::uint8_t value;
};
struct DuplicateTouchscreenContactIdentity {
  static constexpr std::string_view kName = "DuplicateTouchscreenContactIdentity";
  std::uint8_t value;
};
struct NoTouchscreenContacts {
  static constexpr std::string_view kName = "NoTouchscreenContacts";
};
struct InvalidArgument {
  static constexpr std::string_view kName = "InvalidArgument";
  std::string_view value;
};
}  // namespace core_device_error
using CoreDeviceError =
    std::variant<core_device_error::DeviceError, core_device_error::MissingField,
                 core_device_error::MalformedField, core_device_error::Negotiation,
                 core_device_error::TooManyTouchscreenContacts,
                 core_device_error::InvalidTouchscreenContactIdentity,
                 core_device_error::DuplicateTouchscreenContactIdentity,
                 core_device_error::NoTouchscreenContacts, core_device_error::InvalidArgument>;

namespace cryptexd_error {
// Named-field form like DeviceReported: RoutineFailed { routine: "r", detail: "d" }, with both
// strings quoted; the kFields order must match the member order.
struct RoutineFailed {
  static constexpr std::string_view kName = "RoutineFailed";
  static constexpr std::array<std::string_view, 2> kFields = {"routine", "detail"};
  std::string routine;
  std::string detail;
};
struct MissingField {
  static constexpr std::string_view kName = "MissingField";
  std::string_view value;
};
struct MalformedNonce {
  static constexpr std::string_view kName = "MalformedNonce";
  std::size_t value;
};
struct BadDdiBundle {
  static constexpr std::string_view kName = "BadDdiBundle";
  std::string value;
};
}  // namespace cryptexd_error
using CryptexdError = std::variant<cryptexd_error::RoutineFailed, cryptexd_error::MissingField,
                                   cryptexd_error::MalformedNonce, cryptexd_error::BadDdiBundle>;

// The errors of the pairing layer itself.
namespace remote_pairing_error {
// The member is named tlv_type rather than value, which makes no difference: write_alternative
// takes the lone member by structured binding, not by name, and prints it as a number,
// UnknownTlv(6).
struct UnknownTlv {
  static constexpr std::string_view kName = "UnknownTlv";
  std::uint8_t tlv_type;
};
struct MalformedTlv {
  static constexpr std::string_view kName = "MalformedTlv";
};
struct PairingRejected {
  static constexpr std::string_view kName = "PairingRejected";
  std::string reason;
};
struct Base64DecodeError {
  static constexpr std::string_view kName = "Base64DecodeError";
  // Prints Base64DecodeError(text) with the stored foreign text unquoted.
  ForeignError error;
};
struct PairVerifyFailed {
  static constexpr std::string_view kName = "PairVerifyFailed";
};
struct SrpAuthFailed {
  static constexpr std::string_view kName = "SrpAuthFailed";
};
struct ChachaEncryption {
  static constexpr std::string_view kName = "ChachaEncryption";
  // AeadError's write_debug always writes Error, so this alternative always shows as
  // ChachaEncryption(Error).
  AeadError error;
};
}  // namespace remote_pairing_error
using RemotePairingError =
    std::variant<remote_pairing_error::UnknownTlv, remote_pairing_error::MalformedTlv,
                 remote_pairing_error::PairingRejected, remote_pairing_error::Base64DecodeError,
                 remote_pairing_error::PairVerifyFailed, remote_pairing_error::SrpAuthFailed,
                 remote_pairing_error::ChachaEncryption>;

// One struct per variant of KestrinError, in declaration order.
namespace kestrin_error {
// The IoError payload reaches the debug text through write_value's write_debug overload, so a
// write_debug for IoError must be visible wherever KestrinError's debug text is instantiated.
struct Socket {
  static constexpr std::string_view kName = "Socket";
  IoError error;
};
struct PemParseFailed {
  static constexpr std::string_view kName = "PemParseFailed";
  ForeignError error;
};
struct Rustls {
  static constexpr std::string_view kName = "Rustls";
  ForeignError error;
};
struct TlsBuilderFailed {
  static constexpr std::string_view kName = "TlsBuilderFailed";
  ForeignError error;
};
struct Timeout {
  static constexpr std::string_view kName = "Timeout";
};
struct Plist {
  static constexpr std::string_view kName = "Plist";
  ForeignError error;
};
struct Utf8 {
  static constexpr std::string_view kName = "Utf8";
  ForeignError error;
};
struct Utf8Error {
  static constexpr std::string_view kName = "Utf8Error";
};
// Shows as Json(Error("msg", line: 1, column: 2)), the nested JsonError text inside the tuple
// parentheses.
struct Json {
  static constexpr std::string_view kName = "Json";
  JsonError error;
};
struct AddrParseError {
  static constexpr std::string_view kName = "AddrParseError";
  ForeignError error;
};
// Two members but no kFields, so the unnamed tuple form applies with expected first:
// NotEnoughBytes{4, 1} shows as NotEnoughBytes(4, 1).
struct NotEnoughBytes {
  static constexpr std::string_view kName = "NotEnoughBytes";
  std::size_t expected;
  std::size_t actual;
};
struct IntegerOverflow {
  static constexpr std::string_view kName = "IntegerOverflow";
};
struct Http {
  static constexpr std::string_view kName = "Http";
  std::string text;
};
struct UnexpectedResponse {
  static constexpr std::string_view kName = "UnexpectedResponse";
  std::string text;
};
struct GetProhibited {
  static constexpr std::string_view kName = "GetProhibited";
};
struct UnknownErrorType {
  static constexpr std::string_view kName = "UnknownErrorType";
  std::string text;
};
struct InternalError {
  static constexpr std::string_view kName = "InternalError";
  std::string text;
};
struct SessionInactive {
  static constexpr std::string_view kName = "SessionInactive";
};
struct InvalidHostID {
  static constexpr std::string_view kName = "InvalidHostID";
};
struct NoEstablishedConnection {
  static constexpr std::string_view kName = "NoEstablishedConnection";
};
struct NotFound {
  static constexpr std::string_view kName = "NotFound";
};
struct ServiceNotFound {
  static constexpr std::string_view kName = "ServiceNotFound";
};
struct DeviceNotFound {
  static constexpr std::string_view kName = "DeviceNotFound";
};
struct DeviceLocked {
  static constexpr std::string_view kName = "DeviceLocked";
};
struct DeveloperModeNotEnabled {
  static constexpr std::string_view kName = "DeveloperModeNotEnabled";
};
struct UnsupportedWatchKey {
  static constexpr std::string_view kName = "UnsupportedWatchKey";
};
struct MalformedCommand {
  static constexpr std::string_view kName = "MalformedCommand";
};
struct CanceledByUser {
  static constexpr std::string_view kName = "CanceledByUser";
};
struct BadBuildManifest {
  static constexpr std::string_view kName = "BadBuildManifest";
};
struct ImageNotMounted {
  static constexpr std::string_view kName = "ImageNotMounted";
};
// A nested variant: write_value's write_debug overload resolves to the variant writer template,
// giving text such as Restore(Ipsw("x")).
struct Restore {
  static constexpr std::string_view kName = "Restore";
  RestoreError error;
};
struct PairingDialogResponsePending {
  static constexpr std::string_view kName = "PairingDialogResponsePending";
};
struct UserDeniedPairing {
  static constexpr std::string_view kName = "UserDeniedPairing";
};
struct PasswordProtected {
  static constexpr std::string_view kName = "PasswordProtected";
};
struct FfiInvalidArg {
  static constexpr std::string_view kName = "FfiInvalidArg";
};
struct FfiInvalidString {
  static constexpr std::string_view kName = "FfiInvalidString";
};
// Tuple form with first, then second, e.g. FfiBufferTooSmall(16, 8); without kFields, the member
// names never appear.
struct FfiBufferTooSmall {
  static constexpr std::string_view kName = "FfiBufferTooSmall";
  std::size_t first;
  std::size_t second;
};
struct InvalidArgument {
  static constexpr std::string_view kName = "InvalidArgument";
};
struct Heartbeat {
  static constexpr std::string_view kName = "Heartbeat";
  // Shows as Heartbeat(SleepyTime) or Heartbeat(Timeout), from the enumeration's own write_debug.
  HeartbeatError error;
};
struct CdTunnel {
  static constexpr std::string_view kName = "CdTunnel";
  // An out-of-range value prints nothing inside the parentheses, leaving CdTunnel().
  CdTunnelError error;
};
struct Usbmuxd {
  static constexpr std::string_view kName = "Usbmuxd";
  // The nested variant shows by its own alternative, e.g. Usbmuxd(BadVersion).
  UsbmuxdError error;
};
struct RemotePairing {
  static constexpr std::string_view kName = "RemotePairing";
  RemotePairingError error;
};
struct Xpc {
  static constexpr std::string_view kName = "Xpc";
  XpcError error;
};
struct Dvt {
  static constexpr std::string_view kName = "Dvt";
  DvtError error;
};
struct Afc {
  static constexpr std::string_view kName = "Afc";
  // Afc(ObjectNotFound) for a named code, Afc(25) for an unnamed one.
  AfcError error;
};
struct InstallationProxy {
  static constexpr std::string_view kName = "InstallationProxy";
  InstallationProxyError error;
};
struct CoreDevice {
  static constexpr std::string_view kName = "CoreDevice";
  CoreDeviceError error;
};
struct Cryptexd {
  static constexpr std::string_view kName = "Cryptexd";
  CryptexdError error;
};
struct MisagentFailure {
  static constexpr std::string_view kName = "MisagentFailure";
};
struct CrashReportMoverBadResponse {
  static constexpr std::string_view kName = "CrashReportMoverBadResponse";
  // The byte vector shows through debug_bytes as a bracketed decimal list: bytes {1, 2, 3} give
  // CrashReportMoverBadResponse([1, 2, 3]), and an empty vector gives
  // CrashReportMoverBadResponse([]).
  std::vector<std::uint8_t> bytes;
};
struct NotificationProxyDeath {
  static constexpr std::string_view kName = "NotificationProxyDeath";
};
struct ApplicationVerificationFailed {
  static constexpr std::string_view kName = "ApplicationVerificationFailed";
  std::string text;
};
struct AppNotInstalled {
  static constexpr std::string_view kName = "AppNotInstalled";
};
struct TestRunnerTimeout {
  static constexpr std::string_view kName = "TestRunnerTimeout";
};
struct TestRunnerDisconnected {
  static constexpr std::string_view kName = "TestRunnerDisconnected";
};
struct XcTestTimeout {
  static constexpr std::string_view kName = "XcTestTimeout";
  // Printed by debug_float, so 30 seconds shows as XcTestTimeout(30.0) and 0.5 as
  // XcTestTimeout(0.5); NaN and infinities show as NaN, inf and -inf.
  double seconds;
};
}  // namespace kestrin_error

// Holds one of the alternatives above. It is built implicitly from any alternative struct, or from
// the three error types that have their own constructors, and is read back through value(),
// is<T>() and get_if<T>().
class KestrinError {
 public:
  using Variant = std::variant<
      kestrin_error::Socket, kestrin_error::PemParseFailed, kestrin_error::Rustls,
      kestrin_error::TlsBuilderFailed, kestrin_error::Timeout, kestrin_error::Plist,
      kestrin_error::Utf8, kestrin_error::Utf8Error, kestrin_error::Json,
      kestrin_error::AddrParseError, kestrin_error::NotEnoughBytes, kestrin_error::IntegerOverflow,
      kestrin_error::Http, kestrin_error::UnexpectedResponse, kestrin_error::GetProhibited,
      kestrin_error::UnknownErrorType, kestrin_error::InternalError, kestrin_error::SessionInactive,
      kestrin_error::InvalidHostID, kestrin_error::NoEstablishedConnection, kestrin_error::NotFound,
      kestrin_error::ServiceNotFound, kestrin_error::DeviceNotFound, kestrin_error::DeviceLocked,
      kestrin_error::DeveloperModeNotEnabled, kestrin_error::UnsupportedWatchKey,
      kestrin_error::MalformedCommand, kestrin_error::CanceledByUser,
      kestrin_error::BadBuildManifest, kestrin_error::ImageNotMounted, kestrin_error::Restore,
      kestrin_error::PairingDialogResponsePending, kestrin_error::UserDeniedPairing,
      kestrin_error::PasswordProtected, kestrin_error::FfiInvalidArg,
      kestrin_error::FfiInvalidString, kestrin_error::FfiBufferTooSmall,
      kestrin_error::InvalidArgument, kestrin_error::Heartbeat, kestrin_error::CdTunnel,
      kestrin_error::Usbmuxd, kestrin_error::RemotePairing, kestrin_error::Xpc, kestrin_error::Dvt,
      kestrin_error::Afc, kestrin_error::InstallationProxy, kestrin_error::CoreDevice,
      kestrin_error::Cryptexd, kestrin_error::MisagentFailure,
      kestrin_error::CrashReportMoverBadResponse, kestrin_error::NotificationProxyDeath,
      kestrin_error::ApplicationVerificationFailed, kestrin_error::AppNotInstalled,
      kestrin_error::TestRunnerTimeout, kestrin_error::TestRunnerDisconnected,
      kestrin_error::XcTestTimeout>;

  // Accepts anything the variant itself can be built from, such as kestrin_error::Timeout{};
  // KestrinError itself is excluded so that copying and moving use the copy and move constructors
  // rather than this template.
  template <typename V>
  requires std::is_constructible_v<Variant, V&&> &&
      (!std::is_same_v<std::remove_cvref_t<V>, KestrinError>)KestrinError(V&& value)
      : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  // The only conversions: an I/O error is Socket, a JSON error Json, a pairing-layer error
  // RemotePairing.
  KestrinError(IoError error) : value_(kestrin_error::Socket{std::move(error)}) {}  // NOLINT
  // Taken by value and moved into the Json alternative, so passing a temporary costs no copy of
  // the message.
  KestrinError(JsonError error) : value_(kestrin_error::Json{std::move(error)}) {}  // NOLINT
  // The pairing variant is moved the same way into RemotePairing.
  KestrinError(RemotePairingError error)                                            // NOLINT
      : value_(kestrin_error::RemotePairing{std::move(error)}) {}

  // The whole variant, read-only; write_debug reads it to write the alternative's name and
  // payloads.
  [[nodiscard]] const Variant& value() const { return value_; }

  // True when the held alternative is exactly T, e.g. is<kestrin_error::Timeout>(); T must appear
  // once in Variant, or std::holds_alternative does not compile.
  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value_);
  }
  // Points at the held T, or is nullptr when another alternative is held; the pointer refers into
  // this error and is valid only as long as the error lives.
  template <typename T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value_);
  }

 private:
  // Stored privately; callers inspect it only through value(), is() and get_if().
  Variant value_;
};

// A std::expected whose error side is KestrinError; a failure is returned as
// std::unexpected<KestrinError>, as unexpected_response does.
template <typename T>
using Result = std::expected<T, KestrinError>;

// Wraps the text as UnexpectedResponse, ready to return from a Result function whatever its T; its
// debug text quotes the text, e.g. UnexpectedResponse("bad").
[[nodiscard]] inline std::unexpected<KestrinError> unexpected_response(std::string text) {
  return std::unexpected<KestrinError>(kestrin_error::UnexpectedResponse{std::move(text)});
}

// Debug texts: a variant's alternative by its name, each payload by its own debug text (the
// variants themselves are written by the debug module's variant writer).
void write_debug(std::ostream& out, const KestrinError& error);
// Defined in error.cpp; each prints one payload type, so that alternatives holding it can be
// written by the variant writer, which reaches them through write_value.
void write_debug(std::ostream& out, const JsonError& error);
void write_debug(std::ostream& out, const AeadError& error);
void write_debug(std::ostream& out, const ForeignError& error);
void write_debug(std::ostream& out, HeartbeatError error);
void write_debug(std::ostream& out, CdTunnelError error);
void write_debug(std::ostream& out, AfcError error);

// Each stream operator only forwards to the matching write_debug, so out << error yields the same
// text as debug_text(error).
std::ostream& operator<<(std::ostream& out, const KestrinError& error);
std::ostream& operator<<(std::ostream& out, const JsonError& error);
std::ostream& operator<<(std::ostream& out, HeartbeatError error);
std::ostream& operator<<(std::ostream& out, CdTunnelError error);
std::ostream& operator<<(std::ostream& out, AfcError error);

namespace remote_pairing_error {
// Declared beside the alternatives so that argument-dependent lookup finds it for the variant.
std::ostream& operator<<(std::ostream& out, const RemotePairingError& error);
}  // namespace remote_pairing_error

}  // namespace kestrin
