// The pairing record of one side: its identifier, its Ed25519 key pair and the peer's alternate
// identity-resolving key, written once at the end of a run as an XML property list.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.hpp"
#include "src/remote_pairing/crypto.hpp"

namespace kestrin::remote_pairing {

class RpPairingFile {
 public:
  // A fresh key pair, and the name-based (version 3, DNS namespace) UUID of `name` as the
  // identifier: the same name always gives the same identifier.
  [[nodiscard]] static RpPairingFile generate(std::string_view name);
  // A record from known parts; the public key is derived from the seed.
  [[nodiscard]] static RpPairingFile from_parts(Ed25519Seed seed, std::string identifier,
                                                std::optional<std::vector<std::uint8_t>> alt_irk);

  [[nodiscard]] const Ed25519PublicKey& public_key() const { return public_key_; }
  [[nodiscard]] const Ed25519Seed& private_key() const { return private_key_; }
  [[nodiscard]] const std::string& identifier() const { return identifier_; }
  [[nodiscard]] const std::optional<std::vector<std::uint8_t>>& alt_irk() const { return alt_irk_; }

  // Replaces both halves of the key pair together; the old seed is wiped.
  void replace_key_pair(Ed25519Seed seed);
  void set_alt_irk(std::optional<std::vector<std::uint8_t>> alt_irk) {
    alt_irk_ = std::move(alt_irk);
  }

  // Replaces the file at `path` atomically with a file of mode 0600. Any failure is Socket with
  // the operating system's error, and leaves an existing file as it was.
  [[nodiscard]] asio::awaitable<Result<void>> write_to_file(std::string path) const;

 private:
  RpPairingFile(Ed25519Seed seed, std::string identifier,
                std::optional<std::vector<std::uint8_t>> alt_irk);

  Ed25519PublicKey public_key_;
  Ed25519Seed private_key_;
  std::string identifier_;
  std::optional<std::vector<std::uint8_t>> alt_irk_;
};

// The version 3 UUID of `name` in the DNS namespace, lower-case, 36 characters.
[[nodiscard]] std::string dns_name_uuid(std::string_view name);

// Writes `bytes` to a temporary file beside `path` (mode 0600), flushes it to disk and renames
// it over `path`; on failure the temporary file is removed and `path` is untouched.
[[nodiscard]] Result<void> write_file_atomically(const std::string& path,
                                                 std::span<const std::uint8_t> bytes);

}  // namespace kestrin::remote_pairing
