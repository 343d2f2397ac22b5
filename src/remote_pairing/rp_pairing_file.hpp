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

// Writes `bytes` as the file at `path`, opened once as a plain create opens it (no truncation):
// the kernel follows the links, creates a dangling link's target and applies the system's
// protections for shared directories. Then, by what the descriptor is:
// - a device or FIFO is written through it as it is: no mode change, no rename; a FIFO without
//   a reader is an error at once;
// - a regular file that is the process's standard output or error is rewritten in place;
// - any other file is replaced in the directory where the kernel found it by a temporary of
//   mode 0600, written, flushed and renamed over it once the name is checked to still lead to
//   the opened file, so the old file stays whole and a failure leaves nothing new behind;
// - only where that directory takes no temporary for lack of permission, and the file is the
//   effective user's own, is it made 0600 and rewritten in place.
[[nodiscard]] Result<void> write_private_file(
    const std::string& path, std::span<const std::uint8_t> bytes,
    TemporaryKind temporary_kind = TemporaryKind::kUnnamed);

}  // namespace kestrin::remote_pairing
