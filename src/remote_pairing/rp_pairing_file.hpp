// The pairing record of one side: its identifier, its Ed25519 key pair and the peer's alternate
// identity-resolving key, written once at the end of a run as an XML property list.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/error.hpp"
#include "src/remote_pairing/crypto.hpp"
#include "src/remote_pairing/peer_device.hpp"

namespace kestrin::remote_pairing {

class RpPairingFile {
 public:
  // A fresh key pair, and the name-based (version 3, DNS namespace) UUID of `name` as the
  // identifier: the same name always gives the same identifier.
  [[nodiscard]] static RpPairingFile generate(std::string_view name);

  [[nodiscard]] const Ed25519PublicKey& public_key() const { return public_key_; }
  [[nodiscard]] const Ed25519Seed& private_key() const { return private_key_; }
  [[nodiscard]] const std::string& identifier() const { return identifier_; }
  [[nodiscard]] const std::optional<AltIrk>& alt_irk() const { return alt_irk_; }

  // Replaces both halves of the key pair together; the old seed is wiped.
  void replace_key_pair(Ed25519Seed seed);
  void set_alt_irk(std::optional<AltIrk> alt_irk) { alt_irk_ = alt_irk; }

  // Writes the record to `path` as write_private_file does. Any failure is Socket with the
  // operating system's error.
  [[nodiscard]] asio::awaitable<Result<void>> write_to_file(std::string path) const;

 private:
  RpPairingFile(Ed25519Seed seed, std::string identifier, std::optional<AltIrk> alt_irk);

  Ed25519PublicKey public_key_;
  Ed25519Seed private_key_;
  std::string identifier_;
  std::optional<AltIrk> alt_irk_;
};

// The version 3 UUID of `name` in the DNS namespace, lower-case, 36 characters.
[[nodiscard]] std::string dns_name_uuid(std::string_view name);

}  // namespace kestrin::remote_pairing
