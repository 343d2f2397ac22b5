// Creating the pairing record and writing it as a private XML file that replaces the old one whole.
#include "src/remote_pairing/rp_pairing_file.hpp"

#include <openssl/crypto.h>
#include <uuid/uuid.h>

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "plist_helpers/value.hpp"
#include "src/blocking.hpp"
#include "src/bytes.hpp"
#include "src/remote_pairing/private_file.hpp"

namespace kestrin::remote_pairing {
namespace {

// 6ba7b810-9dad-11d1-80b4-00c04fd430c8
constexpr std::array<unsigned char, 16> kDnsNamespace = {
    0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The XML document holds the seed, so it goes straight into a wiping buffer, and every other
// copy made on the way is erased.
SecretBuffer serialize_record(const RpPairingFile& record) {
  namespace pd = kestrin::plist_helpers;
  const auto seed = record.private_key().span();
  pd::Dictionary dictionary;
  dictionary.insert("public_key",
                    pd::Data{{record.public_key().begin(), record.public_key().end()}});
  dictionary.insert("private_key", pd::Data{{seed.begin(), seed.end()}});
  dictionary.insert("identifier", record.identifier());
  if (record.alt_irk()) dictionary.insert("alt_irk", pd::Data{to_vector(*record.alt_irk())});

  std::vector<std::uint8_t> xml = pd::plist_to_xml_bytes(dictionary);
  SecretBuffer document(xml.size());
  document.append(xml);
  OPENSSL_cleanse(xml.data(), xml.size());
  if (pd::Value* private_key = dictionary.get("private_key")) {
    auto& bytes = std::get<pd::Data>(private_key->variant()).bytes;
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  return document;
}

}  // namespace

std::string dns_name_uuid(std::string_view name) {
  uuid_t uuid;
  uuid_generate_md5(uuid, kDnsNamespace.data(), name.data(), name.size());
  std::array<char, 37> text{};
  uuid_unparse_lower(uuid, text.data());
  return std::string(text.data(), 36);
}

RpPairingFile::RpPairingFile(Ed25519Seed seed, std::string identifier,
                             std::optional<AltIrk> alt_irk)
    : public_key_(ed25519_public_key(seed)),
      private_key_(std::move(seed)),
      identifier_(std::move(identifier)),
      alt_irk_(alt_irk) {}

RpPairingFile RpPairingFile::generate(std::string_view name) {
  return RpPairingFile(generate_ed25519_seed(), dns_name_uuid(name), std::nullopt);
}

void RpPairingFile::replace_key_pair(Ed25519Seed seed) {
  public_key_ = ed25519_public_key(seed);
  private_key_ = std::move(seed);  // the move assignment overwrites the old seed
}

asio::awaitable<Result<void>> RpPairingFile::write_to_file(std::string path) const {
  // Only the document and the path go to the pool; the record stays with the caller. The work
  // is a named local: GCC 12 destroys some temporaries of a co_await expression twice.
  auto write = [path = std::move(path), document = serialize_record(*this)]() -> Result<void> {
    return write_private_file(path, document.span());
  };
  Result<void> written = co_await run_blocking(std::move(write));
  co_return written;
}

}  // namespace kestrin::remote_pairing
