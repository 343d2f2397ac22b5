// Writing a file that holds a secret: opened once as a plain create opens it, then replaced
// whole by a private temporary, or written through where it is a channel rather than a file.
#include "src/remote_pairing/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>

#include "src/remote_pairing/crypto.hpp"
#include "src/write_all.hpp"

namespace kestrin::remote_pairing {
namespace {

std::unexpected<KestrinError> os_error(int code) {
  return std::unexpected<KestrinError>(IoError::from_os(code));
}

// A write that takes nothing shows as a bare kind here, as it does on a socket.
Result<void> write_document(int fd, std::span<const std::uint8_t> bytes) {
  static const IoError kTookNothing = IoError::from_kind(IoErrorKind::WriteZero);
  return write_all(fd, bytes, kTookNothing);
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

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `path` the way a plain create does, less the truncation: the kernel resolves every link
// and applies its protections for shared directories (fs.protected_symlinks, _fifos, _regular),
// and a FIFO without a reader fails at once instead of blocking. Returns the descriptor, or -1
// with errno; `created` tells whether this open made the file.
int open_as_a_create(const std::string& path, bool& created) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags | O_EXCL, S_IRUSR | S_IWUSR);
  created = fd >= 0;
  if (fd >= 0 || errno != EEXIST) return fd;
  // The name is taken, perhaps by a link, which O_EXCL does not follow. What this second open
  // creates (a dangling link's target) has no permission bits: an empty file of mode 0 that we
  // could open is one we just made, as only a privileged process opens one that was there.
  fd = ::open(path.c_str(), kFlags, 0);
  if (fd < 0) return fd;
  struct stat status {};
  created = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777) == 0 &&
            status.st_size == 0 && status.st_uid == ::geteuid();
  return fd;
}

// A device or FIFO is the caller's channel, not a place to store a file: written as it is,
// keeping its mode. The open did not block; the writes may, as a reader takes its time.
Result<void> write_through(Descriptor& channel, std::span<const std::uint8_t> bytes) {
  const int flags = ::fcntl(channel.get(), F_GETFL);
  if (flags < 0 || ::fcntl(channel.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return os_error(errno);
  }
  if (auto written = write_document(channel.get(), bytes); !written) return written;
  return channel.close();
}

// For a file that must keep its inode: the document replaces its content from the start.
Result<void> rewrite_in_place(Descriptor& file, std::span<const std::uint8_t> bytes) {
  if (::ftruncate(file.get(), 0) != 0) return os_error(errno);
  if (auto written = write_document(file.get(), bytes); !written) return written;
  if (::fsync(file.get()) != 0) return os_error(errno);
  return file.close();
}

// Standard output or error redirected to a file: renaming over it would cut the stream off
// from everything the process writes to it afterwards.
bool is_standard_stream(const struct stat& file) {
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat status {};
    if (::fstat(stream, &status) == 0 && same_file(status, file)) return true;
  }
  return false;
}

// Where the kernel found the open file, as the directory's path and the file's name there. The
// kernel's own account of the descriptor has no links in it to follow. Without /proc it is the
// path as given, which the check before the rename then holds to naming the file itself.
struct Location {
  std::string directory;
  std::string name;
};

Result<Location> location_of(int fd, const std::string& given) {
  std::string path = given;
  std::array<char, PATH_MAX> resolved{};
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(self.c_str(), resolved.data(), resolved.size());
  if (length < 0 && errno != ENOENT) return os_error(errno);
  if (static_cast<std::size_t>(length) == resolved.size()) return os_error(ENAMETOOLONG);
  if (length > 0) {
    path.assign(resolved.data(), static_cast<std::size_t>(length));
    // A file on a mount that this process cannot reach has no path to its directory.
    if (!path.starts_with('/')) {
      return std::unexpected<KestrinError>(IoError::custom(
          IoErrorKind::NotFound, "the directory of the opened file is out of reach"));
    }
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Location{".", path};
  return Location{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Removes the (empty) file that this write's open created, unless the write succeeded, and
// only while the name still leads to it.
class CreatedFile {
 public:
  CreatedFile(bool created, int directory, std::string name, const struct stat& file)
      : directory_(directory), name_(created ? std::move(name) : std::string()), file_(file) {}
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile() {
    struct stat status {};
    if (!name_.empty() && ::fstatat(directory_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(status, file_)) {
      ::unlinkat(directory_, name_.c_str(), 0);
    }
  }

  void keep() { name_.clear(); }

 private:
  int directory_;
  std::string name_;
  struct stat file_;
};

// The rename replaces whatever the name leads to at that moment, so the name must still lead
// to the file that was opened and checked.
Result<void> ensure_name_leads_to(int directory, const std::string& name, const struct stat& file) {
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(status, file)) {
    return {};
  }
  return std::unexpected<KestrinError>(
      IoError::custom(IoErrorKind::Other, "the path changed while the pairing file was written"));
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

Result<void> write_private_file(const std::string& path, std::span<const std::uint8_t> bytes,
                                TemporaryKind temporary_kind) {
  if (path.empty()) return os_error(ENOENT);
  // The one lookup of the name. Every decision below comes from this descriptor.
  bool created = false;
  Descriptor target(open_as_a_create(path, created));
  if (!target.valid()) return os_error(errno);
  struct stat status {};
  if (::fstat(target.get(), &status) != 0) return os_error(errno);
  if (!S_ISREG(status.st_mode)) return write_through(target, bytes);
  if (is_standard_stream(status)) return rewrite_in_place(target, bytes);

  auto location = location_of(target.get(), path);
  if (!location) return std::unexpected(std::move(location.error()));
  const Descriptor directory(::open(location->directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return os_error(errno);
  // Until the rename, the name may hold the empty file that the open created; a failure
  // removes it, and it never holds a byte of the document.
  CreatedFile created_file(created, directory.get(), location->name, status);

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
    // A directory we may not add to can still hold our own file, which is made private before
    // the secret reaches it. Another user's file never receives it, and no other failure (a
    // full disk, a read-only or failing file system) is a reason to write in place.
    if ((error != EACCES && error != EPERM) || status.st_uid != ::geteuid()) {
      return os_error(error);
    }
    if (::fchmod(target.get(), S_IRUSR | S_IWUSR) != 0) return os_error(errno);
    created_file.keep();
    return rewrite_in_place(target, bytes);
  }
  Descriptor file(fd);

  // The file holds a secret key: private before its first byte, whatever the umask.
  if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) return os_error(errno);
  if (auto written = write_document(file.get(), bytes); !written) return written;
  if (::fsync(file.get()) != 0) return os_error(errno);
  // An unnamed temporary gets its name only now, so the one moment in which a signal can strand
  // the key on disk is between this link and the rename.
  if (temporary.name().empty()) {
    if (auto named = name_unnamed_temporary(file.get(), directory.get(), temporary); !named) {
      return named;
    }
  }
  if (auto closed = file.close(); !closed) return closed;
  if (auto same = ensure_name_leads_to(directory.get(), location->name, status); !same) {
    return same;
  }
  if (::renameat(directory.get(), temporary.name().c_str(), directory.get(),
                 location->name.c_str()) != 0) {
    return os_error(errno);
  }
  temporary.keep();
  created_file.keep();

  sync_directory(directory.get());
  return {};
}

}  // namespace kestrin::remote_pairing
