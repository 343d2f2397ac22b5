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
#include "src/remote_pairing/peer_device.hpp"

namespace kestrin::remote_pairing {

class RpPairingFile {
 public:
  // A fresh key pair, and the name-based (version 3, DNS namespace) UUID of `name` as the
  // identifier: the same name always gives the same identifier.
  [[nodiscard]] static RpPairingFile generate(std::string_view name);
  // A record from known parts; the public key is derived from the seed.
  [[nodiscard]] static RpPairingFile from_parts(Ed25519Seed seed, std::string identifier,
                                                std::optional<AltIrk> alt_irk);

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

enum class TemporaryKind : std::uint8_t {
  kUnnamed,  // an O_TMPFILE file, falling back to a named one where the file system has none
  kNamed,    // always a named one: how file systems without unnamed files are written
};

// Writes `bytes` as the file at `path`, following symbolic links to the file they end in (a
// dangling link's target is created):
// - a device, FIFO or socket there is opened and written as it is: no mode change, no rename;
// - otherwise a temporary of mode 0600 beside it is written, flushed and renamed over it, so the
//   old file stays whole until the new one is complete, and a failure leaves no temporary;
// - where the directory takes no temporary but an existing file there is writable, that file is
//   truncated and rewritten in place, and made 0600 when it is ours.
[[nodiscard]] Result<void> write_private_file(
    const std::string& path, std::span<const std::uint8_t> bytes,
    TemporaryKind temporary_kind = TemporaryKind::kUnnamed);

}  // namespace kestrin::remote_pairing
