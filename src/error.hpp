// KestrinError: the one error type of the library, with its debug text, the only text form
// of an error that the tools ever show.
#pragma once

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
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// The authenticated cipher's error carries no detail; its debug text is `Error`.
struct AeadError {
  friend bool operator==(const AeadError&, const AeadError&) = default;
};

// Errors of libraries these tools do not contain (TLS, PEM, ZIP, ...). Only their debug text
// is ever needed, so that is all they keep.
struct ForeignError {
  std::string debug;
  friend bool operator==(const ForeignError&, const ForeignError&) = default;
};

// Payload enumerations of the variants that pairing never raises. Each alternative is named
// after its variant; fields keep the payload's order.
namespace restore_error {
struct ComponentNotFound { std::string value; };
struct Ipsw { std::string value; };
struct Img4 { std::string value; };
struct Baseband { std::string value; };
struct BasebandRejected { std::string value; };
struct Asr { std::string value; };
struct NoFilesystemImage {};
struct DataPortConnect { std::uint16_t value; };
struct Recovery { std::string value; };
struct Stashbag { std::string value; };
struct TssResponse { std::string value; };
struct MissingField { std::string value; };
struct RestoredCrashed {};
struct DeviceReported { std::int64_t amr_error; std::string detail; };
struct Unsupported { std::string value; };
struct Cancelled {};
struct Other { std::string value; };
}  // namespace restore_error
using RestoreError = std::variant<
    restore_error::ComponentNotFound, restore_error::Ipsw, restore_error::Img4,
    restore_error::Baseband, restore_error::BasebandRejected, restore_error::Asr,
    restore_error::NoFilesystemImage, restore_error::DataPortConnect, restore_error::Recovery,
    restore_error::Stashbag, restore_error::TssResponse, restore_error::MissingField,
    restore_error::RestoredCrashed, restore_error::DeviceReported, restore_error::Unsupported,
    restore_error::Cancelled, restore_error::Other>;

enum class HeartbeatError : std::uint8_t { SleepyTime, Timeout };
enum class CdTunnelError : std::uint8_t { PacketTooShort, InvalidMagic, SizeMismatch };

namespace usbmuxd_error {
struct ConnectionRefused {};
struct BadCommand {};
struct BadDevice {};
struct BadVersion {};
struct MissingField { std::string_view value; };
struct UnexpectedFieldType { std::string_view value; };
struct UnknownMessageType { std::string value; };
}  // namespace usbmuxd_error
using UsbmuxdError = std::variant<
    usbmuxd_error::ConnectionRefused, usbmuxd_error::BadCommand, usbmuxd_error::BadDevice,
    usbmuxd_error::BadVersion, usbmuxd_error::MissingField, usbmuxd_error::UnexpectedFieldType,
    usbmuxd_error::UnknownMessageType>;

namespace xpc_error {
struct UnknownFrame { std::uint8_t value; };
struct UnknownHttpSetting { std::uint16_t value; };
struct UninitializedStreamId {};
struct UnknownXpcType { std::uint32_t value; };
struct MalformedXpc {};
struct InvalidXpcMagic {};
struct UnexpectedXpcVersion {};
struct InvalidCString {};
struct HttpStreamReset {};
struct HttpGoAway { std::string value; };
}  // namespace xpc_error
using XpcError = std::variant<
    xpc_error::UnknownFrame, xpc_error::UnknownHttpSetting, xpc_error::UninitializedStreamId,
    xpc_error::UnknownXpcType, xpc_error::MalformedXpc, xpc_error::InvalidXpcMagic,
    xpc_error::UnexpectedXpcVersion, xpc_error::InvalidCString, xpc_error::HttpStreamReset,
    xpc_error::HttpGoAway>;

namespace dvt_error {
struct NsKeyedArchiveError { ForeignError value; };
struct UnknownAuxValueType { std::uint32_t value; };
struct UnknownChannel { std::uint32_t value; };
struct DisableMemoryLimitFailed {};
struct InvalidXCTestRunnerEnvironment { std::string value; };
}  // namespace dvt_error
using DvtError = std::variant<dvt_error::NsKeyedArchiveError, dvt_error::UnknownAuxValueType,
                              dvt_error::UnknownChannel, dvt_error::DisableMemoryLimitFailed,
                              dvt_error::InvalidXCTestRunnerEnvironment>;

enum class AfcError : std::uint32_t {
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
struct OperationFailed { std::string value; };
struct MalformedPackageArchive { ForeignError value; };
}  // namespace installation_proxy_error
using InstallationProxyError = std::variant<installation_proxy_error::OperationFailed,
                                            installation_proxy_error::MalformedPackageArchive>;

namespace core_device_error {
struct DeviceError { std::string value; };
struct MissingField { std::string_view value; };
struct MalformedField { std::string_view value; };
struct Negotiation { std::string value; };
struct TooManyTouchscreenContacts { std::size_t value; };
struct InvalidTouchscreenContactIdentity { std::uint8_t value; };
struct DuplicateTouchscreenContactIdentity { std::uint8_t value; };
struct NoTouchscreenContacts {};
struct InvalidArgument { std::string_view value; };
}  // namespace core_device_error
using CoreDeviceError = std::variant<
    core_device_error::DeviceError, core_device_error::MissingField,
    core_device_error::MalformedField, core_device_error::Negotiation,
    core_device_error::TooManyTouchscreenContacts,
    core_device_error::InvalidTouchscreenContactIdentity,
    core_device_error::DuplicateTouchscreenContactIdentity,
    core_device_error::NoTouchscreenContacts, core_device_error::InvalidArgument>;

namespace cryptexd_error {
struct RoutineFailed { std::string routine; std::string detail; };
struct MissingField { std::string_view value; };
struct MalformedNonce { std::size_t value; };
struct BadDdiBundle { std::string value; };
}  // namespace cryptexd_error
using CryptexdError = std::variant<cryptexd_error::RoutineFailed, cryptexd_error::MissingField,
                                   cryptexd_error::MalformedNonce, cryptexd_error::BadDdiBundle>;

// The errors of the pairing layer itself.
namespace remote_pairing_error {
struct UnknownTlv { std::uint8_t tlv_type; };
struct MalformedTlv {};
struct PairingRejected { std::string reason; };
struct Base64DecodeError { ForeignError error; };
struct PairVerifyFailed {};
struct SrpAuthFailed {};
struct ChachaEncryption { AeadError error; };
}  // namespace remote_pairing_error
using RemotePairingError =
    std::variant<remote_pairing_error::UnknownTlv, remote_pairing_error::MalformedTlv,
                 remote_pairing_error::PairingRejected, remote_pairing_error::Base64DecodeError,
                 remote_pairing_error::PairVerifyFailed, remote_pairing_error::SrpAuthFailed,
                 remote_pairing_error::ChachaEncryption>;

// One struct per variant of KestrinError, in declaration order.
namespace kestrin_error {
struct Socket { IoError error; };
struct PemParseFailed { ForeignError error; };
struct Rustls { ForeignError error; };
struct TlsBuilderFailed { ForeignError error; };
struct Timeout {};
struct Plist { ForeignError error; };
struct Utf8 { ForeignError error; };
struct Utf8Error {};
struct Json { JsonError error; };
struct AddrParseError { ForeignError error; };
struct NotEnoughBytes { std::size_t expected; std::size_t actual; };
struct IntegerOverflow {};
struct Http { std::string text; };
struct UnexpectedResponse { std::string text; };
struct GetProhibited {};
struct UnknownErrorType { std::string text; };
struct InternalError { std::string text; };
struct SessionInactive {};
struct InvalidHostID {};
struct NoEstablishedConnection {};
struct NotFound {};
struct ServiceNotFound {};
struct DeviceNotFound {};
struct DeviceLocked {};
struct DeveloperModeNotEnabled {};
struct UnsupportedWatchKey {};
struct MalformedCommand {};
struct CanceledByUser {};
struct BadBuildManifest {};
struct ImageNotMounted {};
struct Restore { RestoreError error; };
struct PairingDialogResponsePending {};
struct UserDeniedPairing {};
struct PasswordProtected {};
struct FfiInvalidArg {};
struct FfiInvalidString {};
struct FfiBufferTooSmall { std::size_t first; std::size_t second; };
struct InvalidArgument {};
struct Heartbeat { HeartbeatError error; };
struct CdTunnel { CdTunnelError error; };
struct Usbmuxd { UsbmuxdError error; };
struct RemotePairing { RemotePairingError error; };
struct Xpc { XpcError error; };
struct Dvt { DvtError error; };
struct Afc { AfcError error; };
struct InstallationProxy { InstallationProxyError error; };
struct CoreDevice { CoreDeviceError error; };
struct Cryptexd { CryptexdError error; };
struct MisagentFailure {};
struct CrashReportMoverBadResponse { std::vector<std::uint8_t> bytes; };
struct NotificationProxyDeath {};
struct ApplicationVerificationFailed { std::string text; };
struct AppNotInstalled {};
struct TestRunnerTimeout {};
struct TestRunnerDisconnected {};
struct XcTestTimeout { double seconds; };
}  // namespace kestrin_error

class KestrinError {
 public:
  using Variant = std::variant<
      kestrin_error::Socket, kestrin_error::PemParseFailed, kestrin_error::Rustls,
      kestrin_error::TlsBuilderFailed, kestrin_error::Timeout, kestrin_error::Plist,
      kestrin_error::Utf8, kestrin_error::Utf8Error, kestrin_error::Json,
      kestrin_error::AddrParseError, kestrin_error::NotEnoughBytes,
      kestrin_error::IntegerOverflow, kestrin_error::Http, kestrin_error::UnexpectedResponse,
      kestrin_error::GetProhibited, kestrin_error::UnknownErrorType, kestrin_error::InternalError,
      kestrin_error::SessionInactive, kestrin_error::InvalidHostID,
      kestrin_error::NoEstablishedConnection, kestrin_error::NotFound,
      kestrin_error::ServiceNotFound, kestrin_error::DeviceNotFound, kestrin_error::DeviceLocked,
      kestrin_error::DeveloperModeNotEnabled, kestrin_error::UnsupportedWatchKey,
      kestrin_error::MalformedCommand, kestrin_error::CanceledByUser,
      kestrin_error::BadBuildManifest, kestrin_error::ImageNotMounted, kestrin_error::Restore,
      kestrin_error::PairingDialogResponsePending, kestrin_error::UserDeniedPairing,
      kestrin_error::PasswordProtected, kestrin_error::FfiInvalidArg,
      kestrin_error::FfiInvalidString, kestrin_error::FfiBufferTooSmall,
      kestrin_error::InvalidArgument, kestrin_error::Heartbeat, kestrin_error::CdTunnel,
      kestrin_error::Usbmuxd, kestrin_error::RemotePairing, kestrin_error::Xpc,
      kestrin_error::Dvt, kestrin_error::Afc, kestrin_error::InstallationProxy,
      kestrin_error::CoreDevice, kestrin_error::Cryptexd, kestrin_error::MisagentFailure,
      kestrin_error::CrashReportMoverBadResponse, kestrin_error::NotificationProxyDeath,
      kestrin_error::ApplicationVerificationFailed, kestrin_error::AppNotInstalled,
      kestrin_error::TestRunnerTimeout, kestrin_error::TestRunnerDisconnected,
      kestrin_error::XcTestTimeout>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, KestrinError>)
  KestrinError(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  // The only conversions: an I/O error is Socket, a JSON error Json, a pairing-layer error
  // RemotePairing.
  KestrinError(IoError error) : value_(kestrin_error::Socket{std::move(error)}) {}  // NOLINT
  KestrinError(JsonError error) : value_(kestrin_error::Json{std::move(error)}) {}  // NOLINT
  KestrinError(RemotePairingError error)  // NOLINT
      : value_(kestrin_error::RemotePairing{std::move(error)}) {}

  [[nodiscard]] const Variant& value() const { return value_; }

  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <typename T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value_);
  }

 private:
  Variant value_;
};

template <typename T>
using Result = std::expected<T, KestrinError>;

[[nodiscard]] inline std::unexpected<KestrinError> unexpected_response(std::string text) {
  return std::unexpected<KestrinError>(kestrin_error::UnexpectedResponse{std::move(text)});
}

// Debug texts: a variant without payload by its name, Name(a, b) for unnamed payloads and
// Name { field: value } for named fields, each payload by its own debug text.
void write_debug(std::ostream& out, const KestrinError& error);
void write_debug(std::ostream& out, const RemotePairingError& error);
void write_debug(std::ostream& out, const JsonError& error);
void write_debug(std::ostream& out, const AeadError& error);
void write_debug(std::ostream& out, const ForeignError& error);
void write_debug(std::ostream& out, const RestoreError& error);
void write_debug(std::ostream& out, HeartbeatError error);
void write_debug(std::ostream& out, CdTunnelError error);
void write_debug(std::ostream& out, const UsbmuxdError& error);
void write_debug(std::ostream& out, const XpcError& error);
void write_debug(std::ostream& out, const DvtError& error);
void write_debug(std::ostream& out, AfcError error);
void write_debug(std::ostream& out, const InstallationProxyError& error);
void write_debug(std::ostream& out, const CoreDeviceError& error);
void write_debug(std::ostream& out, const CryptexdError& error);

[[nodiscard]] std::string debug_text(const KestrinError& error);
[[nodiscard]] std::string debug_text(const RemotePairingError& error);
[[nodiscard]] std::string debug_text(const IoError& error);
[[nodiscard]] std::string debug_text(const JsonError& error);
[[nodiscard]] std::string debug_text(const RestoreError& error);
[[nodiscard]] std::string debug_text(HeartbeatError error);
[[nodiscard]] std::string debug_text(CdTunnelError error);
[[nodiscard]] std::string debug_text(const UsbmuxdError& error);
[[nodiscard]] std::string debug_text(const XpcError& error);
[[nodiscard]] std::string debug_text(const DvtError& error);
[[nodiscard]] std::string debug_text(AfcError error);
[[nodiscard]] std::string debug_text(const InstallationProxyError& error);
[[nodiscard]] std::string debug_text(const CoreDeviceError& error);
[[nodiscard]] std::string debug_text(const CryptexdError& error);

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
