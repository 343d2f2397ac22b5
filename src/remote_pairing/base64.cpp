// Standard Base64 with canonical padding, for the byte strings that travel as text.
#include "src/remote_pairing/base64.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "src/bytes.hpp"

namespace kestrin::remote_pairing {

namespace {

// Index in the standard alphabet, or -1.
int base64_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The number of "=" when the text is exactly what the encoder would write, else nothing.
// OpenSSL's decoder is lenient (white space, trailing bits), so it only runs after this.
std::optional<std::size_t> canonical_padding(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view symbols = text.substr(0, text.size() - padding);
  for (const char c : symbols) {
    if (base64_index(c) < 0) return std::nullopt;
  }
  if (padding > 0) {
    // The last symbol's bits beyond the encoded bytes must be zero.
    const int last = base64_index(symbols.back());
    const int unused_mask = padding == 2 ? 0x0F : 0x03;
    if ((last & unused_mask) != 0) return std::nullopt;
  }
  return padding;
}

}  // namespace

plist_helpers::Value serialize_bytes(std::span<const std::uint8_t> bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  if (!bytes.empty()) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                    static_cast<int>(bytes.size()));
  }
  return plist_helpers::Value(std::move(text));
}

std::optional<std::vector<std::uint8_t>> deserialize_bytes(plist_helpers::Value value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return std::nullopt;
  const std::optional<std::size_t> padding = canonical_padding(*text);
  if (!padding) return std::nullopt;
  if (text->empty()) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> bytes(text->size() / 4 * 3);
  const int decoded =
      EVP_DecodeBlock(bytes.data(), bytes_of(*text).data(), static_cast<int>(text->size()));
  if (decoded != static_cast<int>(bytes.size())) return std::nullopt;
  bytes.resize(bytes.size() - *padding);
  return bytes;
}

}  // namespace kestrin::remote_pairing
