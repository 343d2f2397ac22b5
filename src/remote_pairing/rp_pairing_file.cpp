// Creating the pairing record and writing it as a private XML file that replaces the old one whole.
#include "src/remote_pairing/rp_pairing_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "plist_helpers/value.hpp"
#include "src/blocking.hpp"
#include "src/bytes.hpp"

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

// An open descriptor, closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closing can report a write that never reached the disk, so a file's last close is checked.
  [[nodiscard]] Result<void> close() {
    if (::close(std::exchange(fd_, -1)) != 0) return os_error(errno);
    return {};
  }

 private:
  int fd_;
};

// Removes a named temporary file unless it was renamed into place.
class TemporaryName {
 public:
  explicit TemporaryName(int directory) : directory_(directory) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!name_.empty()) ::unlinkat(directory_, name_.c_str(), 0);
  }

  void set(std::string name) { name_ = std::move(name); }
  [[nodiscard]] const std::string& name() const { return name_; }
  void keep() { name_.clear(); }

 private:
  int directory_;
  std::string name_;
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

// A short name, so that the temporary fits wherever the target's own name does.
std::string temporary_name() {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<std::uint8_t, 8> random{};
  fill_random(random);
  std::string name = ".kestrin-";
  for (const std::uint8_t byte : random) name += kAlphabet[byte % kAlphabet.size()];
  return name;
}

constexpr int kNameAttempts = 16;
// As many links as the kernel itself follows in one path.
constexpr int kMaxLinkHops = 40;

// Where a chain of symbolic links starting at `path` ends, and what is there (nothing, for a
// dangling link or a missing file).
struct FinalTarget {
  std::filesystem::path path;
  std::optional<struct stat> status;
};

Result<FinalTarget> follow_links(std::filesystem::path path) {
  for (int hop = 0;; ++hop) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) return FinalTarget{std::move(path), std::nullopt};
      return os_error(errno);
    }
    if (!S_ISLNK(status.st_mode)) return FinalTarget{std::move(path), status};
    if (hop == kMaxLinkHops) return os_error(ELOOP);

    std::array<char, PATH_MAX> link{};
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length < 0) return os_error(errno);
    if (static_cast<std::size_t>(length) == link.size()) return os_error(ENAMETOOLONG);
    // A relative link is relative to the directory holding it. Joining without normalising
    // leaves ".." to the kernel, which resolves it against where the link really lives.
    path = path.parent_path() / std::string_view(link.data(), static_cast<std::size_t>(length));
  }
}

// Special files (a device, a FIFO) are the caller's channel, not a place to store a file: they
// are written as they are, keeping their mode, and nothing is renamed over them.
Result<void> write_special_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  return fd.close();
}

// The last resort where the directory takes no new entry: the existing file is rewritten in
// place. It is made private before the secret reaches it, where it is ours to change.
Result<void> write_regular_in_place(const std::filesystem::path& path,
                                    std::span<const std::uint8_t> bytes) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return os_error(errno);
  if (status.st_uid == ::geteuid() && ::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
    return os_error(errno);
  }
  if (::ftruncate(fd.get(), 0) != 0) return os_error(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return os_error(errno);
  return fd.close();
}

bool unnamed_temporaries_unsupported(int error) {
  // Kernels without the flag see a directory opened for writing.
  return error == EOPNOTSUPP || error == EISDIR;
}

// Gives the unnamed temporary a fresh short name in `directory`.
Result<void> name_unnamed_temporary(int fd, int directory, TemporaryName& temporary) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name();
    int linked = ::linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, the descriptor itself can be linked where the process may do so.
    if (linked != 0 && errno == ENOENT) {
      linked = ::linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) {
      temporary.set(std::move(name));
      return {};
    }
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

// A named temporary where the file system has no unnamed ones: the descriptor, or -1 with errno.
int open_named_temporary(int directory, TemporaryName& temporary) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name();
    const int fd = ::openat(directory, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                            S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      temporary.set(std::move(name));
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Makes the rename itself durable. The new file is already in place, so a failure here is
// not worth failing the write for.
void sync_directory(int directory) {
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
                             std::optional<AltIrk> alt_irk)
    : public_key_(ed25519_public_key(seed)),
      private_key_(std::move(seed)),
      identifier_(std::move(identifier)),
      alt_irk_(alt_irk) {}

RpPairingFile RpPairingFile::generate(std::string_view name) {
  return RpPairingFile(generate_ed25519_seed(), dns_name_uuid(name), std::nullopt);
}

RpPairingFile RpPairingFile::from_parts(Ed25519Seed seed, std::string identifier,
                                        std::optional<AltIrk> alt_irk) {
  return RpPairingFile(std::move(seed), std::move(identifier), alt_irk);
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

Result<void> write_private_file(const std::string& path, std::span<const std::uint8_t> bytes,
                                TemporaryKind temporary_kind) {
  if (path.empty()) return os_error(ENOENT);
  // Asked first, and opened by the kernel itself: links such as /dev/stdout name a pipe or a
  // terminal that no path read back from them reaches.
  if (struct stat status{}; ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return write_special_file(path, bytes);
  }
  auto target = follow_links(path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->status && !S_ISREG(target->status->st_mode)) {
    return write_special_file(target->path, bytes);
  }

  const std::filesystem::path name = target->path.filename();
  // "dir/" names a directory, which a file cannot replace.
  if (name.empty()) return os_error(EISDIR);
  const std::filesystem::path parent = target->path.parent_path();
  const Descriptor directory(
      ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return os_error(errno);

  TemporaryName temporary(directory.get());
  int fd = -1;
  if (temporary_kind == TemporaryKind::kUnnamed) {
    // No name points to this file until it is complete: should anything fail or the process
    // die before then, it disappears with its descriptor.
    fd = ::openat(directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  }
  if (fd < 0 &&
      (temporary_kind == TemporaryKind::kNamed || unnamed_temporaries_unsupported(errno))) {
    fd = open_named_temporary(directory.get(), temporary);
  }
  if (fd < 0) {
    const int error = errno;
    // A directory we may not add to can still hold a file we may write.
    if (target->status && ::faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) == 0) {
      return write_regular_in_place(target->path, bytes);
    }
    return os_error(error);
  }
  Descriptor file(fd);

  // The file holds a secret key: private before its first byte, whatever the umask.
  if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) return os_error(errno);
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (::fsync(file.get()) != 0) return os_error(errno);
  // An unnamed temporary gets its name only now, so the one moment in which a signal can strand
  // the key on disk is between this link and the rename.
  if (temporary.name().empty()) {
    if (auto named = name_unnamed_temporary(file.get(), directory.get(), temporary); !named) {
      return named;
    }
  }
  if (auto closed = file.close(); !closed) return closed;
  if (::renameat(directory.get(), temporary.name().c_str(), directory.get(), name.c_str()) != 0) {
    return os_error(errno);
  }
  temporary.keep();

  sync_directory(directory.get());
  return {};
}

}  // namespace kestrin::remote_pairing
