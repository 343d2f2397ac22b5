// Path lookup and the pairing-data builders shared by the host and the client.
#include "src/remote_pairing/messages.hpp"

#include <ranges>
#include <utility>

namespace kestrin::remote_pairing {

namespace pd = kestrin::plist_helpers;

const pd::Value* lookup_path(const pd::Value& root, std::initializer_list<std::string_view> path) {
  const pd::Value* current = &root;
  for (std::string_view key : path) {
    current = pd::get_by(*current, key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

pd::Dictionary wrap_in_path(std::initializer_list<std::string_view> path, pd::Value body) {
  // Innermost first: each level is inserted into a fresh dictionary under its key.
  pd::Value current = std::move(body);
  for (std::string_view key : path | std::views::reverse) {
    pd::Dictionary level;
    level.insert(std::string(key), std::move(current));
    current = std::move(level);
  }
  pd::Dictionary* outer = current.as_dictionary();
  return outer != nullptr ? std::move(*outer) : pd::Dictionary{};
}

pd::Dictionary pairing_data_event(pd::Dictionary body) {
  return wrap_in_path({"event", "_0", "pairingData", "_0"}, std::move(body));
}

pd::Dictionary client_pairing_data_body(std::string data, std::string_view kind,
                                        bool start_new_session,
                                        std::optional<std::string_view> sending_host) {
  pd::Dictionary body;
  body.insert("data", std::move(data));
  body.insert("kind", kind);
  if (sending_host) body.insert("sendingHost", *sending_host);
  body.insert("startNewSession", start_new_session);
  return body;
}

pd::Dictionary responder_pairing_data_body(std::string data) {
  pd::Dictionary body;
  body.insert("data", std::move(data));
  body.insert("startNewSession", false);
  body.insert("kind", kSetupManualPairing);
  return body;
}

}  // namespace kestrin::remote_pairing
