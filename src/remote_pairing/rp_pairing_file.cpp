// Creating the pairing record and writing it as a private, atomically replaced XML file.
#include "src/remote_pairing/rp_pairing_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "plist_helpers/value.hpp"
#include "src/blocking.hpp"

namespace kestrin::remote_pairing {
namespace {

// 6ba7b810-9dad-11d1-80b4-00c04fd430c8
constexpr std::array<unsigned char, 16> kDnsNamespace = {
    0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

std::unexpected<KestrinError> os_error(int code) {
  return std::unexpected<KestrinError>(IoError::from_os(code));
}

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
  if (record.alt_irk()) dictionary.insert("alt_irk", pd::Data{*record.alt_irk()});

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

// Closes and removes the temporary file unless the write got as far as the rename.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  [[nodiscard]] Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return os_error(errno);
    return {};
  }
  void keep() { path_.clear(); }

 private:
  std::string path_;
  int fd_;
};

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (written == 0) {
      return std::unexpected<KestrinError>(IoError::from_kind(IoErrorKind::WriteZero));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// Makes the rename itself durable. The new file is already in place, so a failure here is
// not worth failing the write for.
void sync_directory(const std::filesystem::path& directory) {
  const std::string name = directory.empty() ? "." : directory.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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
                             std::optional<std::vector<std::uint8_t>> alt_irk)
    : public_key_(ed25519_public_key(seed)),
      private_key_(std::move(seed)),
      identifier_(std::move(identifier)),
      alt_irk_(std::move(alt_irk)) {}

RpPairingFile RpPairingFile::generate(std::string_view name) {
  return RpPairingFile(generate_ed25519_seed(), dns_name_uuid(name), std::nullopt);
}

RpPairingFile RpPairingFile::from_parts(Ed25519Seed seed, std::string identifier,
                                        std::optional<std::vector<std::uint8_t>> alt_irk) {
  return RpPairingFile(std::move(seed), std::move(identifier), std::move(alt_irk));
}

void RpPairingFile::replace_key_pair(Ed25519Seed seed) {
  public_key_ = ed25519_public_key(seed);
  private_key_ = std::move(seed);  // the move assignment overwrites the old seed
}

asio::awaitable<Result<void>> RpPairingFile::write_to_file(std::string path) const {
  // Only the document and the path go to the pool; the record stays with the caller. The work
  // is a named local: GCC 12 destroys some temporaries of a co_await expression twice.
  auto write = [path = std::move(path), document = serialize_record(*this)]() -> Result<void> {
    return write_file_atomically(path, document.span());
  };
  Result<void> written = co_await run_blocking(std::move(write));
  co_return written;
}

Result<void> write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path target(path);
  const std::filesystem::path directory = target.parent_path();
  std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();

  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return os_error(errno);
  TemporaryFile temporary(pattern, fd);

  // The file holds a secret key: private from its first byte, whatever the umask.
  if (::fchmod(temporary.fd(), S_IRUSR | S_IWUSR) != 0) return os_error(errno);
  if (auto written = write_all(temporary.fd(), bytes); !written) return written;
  if (::fsync(temporary.fd()) != 0) return os_error(errno);
  if (auto closed = temporary.close(); !closed) return closed;
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) return os_error(errno);
  temporary.keep();

  sync_directory(directory);
  return {};
}

}  // namespace kestrin::remote_pairing
