// The non-template half of RpPairingSocket: envelope, frame layout and received-body handling.
#include "src/remote_pairing/socket.hpp"

#include <string>

#include "src/log.hpp"
#include "src/remote_pairing/json.hpp"
#include "src/utf8.hpp"

namespace kestrin::remote_pairing {

namespace {

constexpr std::string_view kLogTarget = "kestrin::remote_pairing::socket";

// {"message":{"plain":{"_0":V}},"originatedBy":label,"sequenceNumber":n}
nlohmann::json plain_envelope(const plist_helpers::Value& value, std::string_view originated_by,
                              std::uint64_t sequence_number) {
  nlohmann::json plain = nlohmann::json::object();
  plain["_0"] = plist_to_json(value);
  nlohmann::json message = nlohmann::json::object();
  message["plain"] = std::move(plain);
  nlohmann::json envelope = nlohmann::json::object();
  envelope["message"] = std::move(message);
  envelope["originatedBy"] = std::string(originated_by);
  envelope["sequenceNumber"] = sequence_number;
  return envelope;
}

// The whole frame, header and body in one buffer; a body over 65535 bytes is refused.
Result<std::vector<std::uint8_t>> encode_frame(const nlohmann::json& body) {
  std::expected<std::string, JsonError> text = write_json(body);
  if (!text) return std::unexpected(KestrinError(std::move(text.error())));
  // The length field cannot describe a longer body; sending a truncated length would
  // desynchronise the peer, so nothing is written.
  if (text->size() > kRpPairingMaxBody) {
    return std::unexpected(KestrinError(IoError::custom(
        IoErrorKind::InvalidInput,
        "RPPairing frame body of " + std::to_string(text->size()) + " bytes exceeds 65535 bytes")));
  }
  std::vector<std::uint8_t> frame;
  frame.reserve(kRpPairingMagicSize + kRpPairingLengthSize + text->size());
  frame.insert(frame.end(), kRpPairingMagic.begin(), kRpPairingMagic.end());
  frame.push_back(static_cast<std::uint8_t>(text->size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(text->size() & 0xFF));
  frame.insert(frame.end(), text->begin(), text->end());
  return frame;
}

// Logs the received body, then parses it.
Result<nlohmann::json> decode_body(std::span<const std::uint8_t> body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  log::event(log::Level::Debug, kLogTarget, "recv_rppairing: {} json bytes", body.size());
  if (log::enabled(kLogTarget, log::Level::Trace)) {
    log::event(log::Level::Trace, kLogTarget, "recv_rppairing payload: {}", utf8_lossy(text));
  }
  std::expected<nlohmann::json, JsonError> parsed = parse_json(text);
  if (!parsed) return std::unexpected(KestrinError(std::move(parsed.error())));
  return std::move(*parsed);
}

// message.plain._0 when that path exists, else the whole body; as a property-list value.
plist_helpers::Value plain_payload(const nlohmann::json& body) {
  const nlohmann::json* at = &body;
  for (const char* key : {"message", "plain", "_0"}) {
    if (!at->is_object()) return json_to_plist(body);
    const auto found = at->find(key);
    if (found == at->end()) return json_to_plist(body);
    at = &*found;
  }
  return json_to_plist(*at);
}

}  // namespace

namespace socket_detail {

Result<std::vector<std::uint8_t>> plain_frame(const plist_helpers::Value& value,
                                              std::string_view originated_by,
                                              std::uint64_t sequence_number) {
  return encode_frame(plain_envelope(value, originated_by, sequence_number));
}

Result<plist_helpers::Value> plain_value(std::span<const std::uint8_t> body) {
  Result<nlohmann::json> parsed = decode_body(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return plain_payload(*parsed);
}

KestrinError stream_error(const std::error_code& ec) { return IoError::from_error_code(ec); }

KestrinError write_zero_error() { return IoError::from_kind(IoErrorKind::WriteZero); }

}  // namespace socket_detail

}  // namespace kestrin::remote_pairing
