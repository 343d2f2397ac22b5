// Writing a file that holds a secret: opened once as a plain create opens it, then replaced
// whole by a private temporary, or written through where it is the caller's own channel.
#include "src/remote_pairing/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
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
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    Descriptor old(std::exchange(fd_, std::exchange(other.fd_, -1)));
    return *this;
  }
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

std::unexpected<KestrinError> path_changed() {
  return std::unexpected<KestrinError>(
      IoError::custom(IoErrorKind::Other, "the path changed while the pairing file was written"));
}

// The names by which a caller hands the writer its own standard output or error: these texts
// alone. Any other name, even one that leads to the same file, is a file like any other, so a
// name that someone else made cannot steer the key into the stream.
int standard_stream_named(std::string_view path) {
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    const std::string number = std::to_string(stream);
    const std::string_view name = stream == STDOUT_FILENO ? "/dev/stdout" : "/dev/stderr";
    if (path == name || path == "/dev/fd/" + number || path == "/proc/self/fd/" + number) {
      return stream;
    }
  }
  return -1;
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
  // could open where the link led nowhere is one we just made.
  struct stat before {};
  const bool dangling = ::stat(path.c_str(), &before) != 0 && errno == ENOENT;
  fd = ::open(path.c_str(), kFlags, 0);
  if (fd < 0) return fd;
  struct stat status {};
  created = dangling && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
            (status.st_mode & 07777) == 0 && status.st_size == 0 && status.st_uid == ::geteuid();
  return fd;
}

// A FIFO or socket hands the key to whoever reads its other end, and a terminal shows it to
// whoever sits at it: only the caller's own may take it, or, for a terminal, root's (/dev/tty,
// the console). Other devices (/dev/null) keep nothing for anyone.
Result<void> ensure_callers_channel(int fd, const struct stat& channel) {
  const uid_t owner = channel.st_uid;
  bool allowed = true;
  if (S_ISFIFO(channel.st_mode) || S_ISSOCK(channel.st_mode)) {
    allowed = owner == ::geteuid();
  } else if (S_ISCHR(channel.st_mode) && ::isatty(fd)) {
    allowed = owner == ::geteuid() || owner == 0;
  }
  if (!allowed) return os_error(EACCES);
  return {};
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

// The caller's own standard output or error takes the document as a pipe would: through its
// own descriptor, at its own position, after whatever the process has printed to it so far.
// Truncating, rewriting or renaming would lose what the stream holds or cut it off from the
// lines that follow; opening the name again would fail where the stream is a socket or another
// user's pipe. A closed stream is an error from the write, not a reason to create a file.
Result<void> write_to_stream(int stream, std::span<const std::uint8_t> bytes) {
  std::fflush(stdout);
  std::fflush(stderr);
  return write_document(stream, bytes);
}

// Where the opened file has its name: a directory and a name in it that leads to the file
// itself, not through a link.
struct Location {
  Descriptor directory;
  std::string name;
};

constexpr int kMaxLinks = 40;  // as many as the kernel follows

// The path as given, and where its last part is a link, that link's target, hop by hop: each
// hop is looked up from the directory of the link, so no path grows longer than its own text,
// however deep the directory or long the chain. A name that leads elsewhere than to the opened
// file means the path changed after the open.
Result<Location> locate(const std::string& path, const struct stat& file) {
  std::string text = path;
  Descriptor from(AT_FDCWD);
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    const std::size_t slash = text.rfind('/');
    const std::string directory_text = slash == std::string::npos ? "."
                                       : slash == 0               ? "/"
                                                                  : text.substr(0, slash);
    // A link to a name beside it stays in the directory already open: a write that fails for
    // want of descriptors can still find the file it created to remove it.
    Location location{slash == std::string::npos && from.valid()
                          ? std::move(from)
                          : Descriptor(::openat(from.get(), directory_text.c_str(),
                                                O_PATH | O_DIRECTORY | O_CLOEXEC)),
                      slash == std::string::npos ? text : text.substr(slash + 1)};
    if (!location.directory.valid()) return os_error(errno);
    struct stat status {};
    if (::fstatat(location.directory.get(), location.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
        0) {
      if (errno == ENOENT) return path_changed();
      return os_error(errno);
    }
    if (same_file(status, file)) return location;
    if (!S_ISLNK(status.st_mode)) return path_changed();
    std::array<char, PATH_MAX> target{};
    const ssize_t length =
        ::readlinkat(location.directory.get(), location.name.c_str(), target.data(), target.size());
    if (length < 0) return os_error(errno);
    if (static_cast<std::size_t>(length) == target.size()) return os_error(ENAMETOOLONG);
    text.assign(target.data(), static_cast<std::size_t>(length));
    from = std::move(location.directory);
  }
  return os_error(ELOOP);
}

// Removes the file that this write's open created, on every failure from that open on, and
// only while its name still leads to it.
class CreatedFile {
 public:
  CreatedFile(bool created, const std::string& path, Descriptor& file,
              const std::optional<Location>& location)
      : created_(created), path_(path), file_(file), location_(location) {
    known_ = created_ && ::fstat(file_.get(), &identity_) == 0;
  }
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile() {
    if (!created_) return;
    if (!known_ && (!file_.valid() || ::fstat(file_.get(), &identity_) != 0)) return;
    // The descriptor is of no further use, and looking the name up may need its number.
    if (file_.valid()) (void)file_.close();
    // A failure before the file's name was found looks for it now.
    std::optional<Location> found;
    if (!location_) {
      auto result = locate(path_, identity_);
      if (!result) return;
      found.emplace(std::move(*result));
    }
    const Location& location = location_ ? *location_ : *found;
    struct stat status {};
    if (::fstatat(location.directory.get(), location.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
            0 &&
        same_file(status, identity_)) {
      ::unlinkat(location.directory.get(), location.name.c_str(), 0);
    }
  }

  void keep() { created_ = false; }

 private:
  bool created_;
  bool known_ = false;
  struct stat identity_ {};
  const std::string& path_;
  Descriptor& file_;
  const std::optional<Location>& location_;
};

// Both the name found and the caller's path, as the kernel resolves it, lead to `file`: before
// the rename the file that was opened, since the rename replaces whatever the name leads to at
// that moment; after it the file that was written.
Result<void> ensure_still_leads_to(const std::string& path, const Location& location,
                                   const struct stat& file) {
  struct stat named {};
  struct stat given {};
  if (::fstatat(location.directory.get(), location.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      same_file(named, file) && ::stat(path.c_str(), &given) == 0 && same_file(given, file)) {
    return {};
  }
  return path_changed();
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
  if (const int stream = standard_stream_named(path); stream >= 0) {
    return write_to_stream(stream, bytes);
  }
  // The name is opened once, by the kernel's own lookup with its protections; what that
  // descriptor is decides everything below. Later lookups only check that the name still leads
  // to it.
  bool created = false;
  Descriptor target(open_as_a_create(path, created));
  if (!target.valid()) return os_error(errno);
  // From here on the name may hold the empty file that the open created; a failure at any
  // step removes it, and it never holds a byte of the document.
  std::optional<Location> location;
  CreatedFile created_file(created, path, target, location);
  struct stat status {};
  if (::fstat(target.get(), &status) != 0) return os_error(errno);
  if (!S_ISREG(status.st_mode)) {
    if (auto allowed = ensure_callers_channel(target.get(), status); !allowed) return allowed;
    return write_through(target, bytes);
  }

  auto found = locate(path, status);
  if (!found) return std::unexpected(std::move(found.error()));
  location.emplace(std::move(*found));
  const int directory = location->directory.get();

  TemporaryName temporary(directory);
  int fd = -1;
  if (temporary_kind == TemporaryKind::kUnnamed) {
    // No name points to this file until it is complete: should anything fail or the process
    // die before then, it disappears with its descriptor.
    fd = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  }
  if (fd < 0 &&
      (temporary_kind == TemporaryKind::kNamed || unnamed_temporaries_unsupported(errno))) {
    fd = open_named_temporary(directory, temporary);
  }
  // A directory that takes no new file gets no document: rewriting the old file in place would
  // leave it cut or empty after a full disk or a kill, and show the key to whoever opened it
  // while it was readable.
  if (fd < 0) return os_error(errno);
  Descriptor file(fd);

  // The file holds a secret key: private before its first byte, whatever the umask.
  if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) return os_error(errno);
  if (auto written = write_document(file.get(), bytes); !written) return written;
  if (::fsync(file.get()) != 0) return os_error(errno);
  struct stat written {};
  if (::fstat(file.get(), &written) != 0) return os_error(errno);
  // An unnamed temporary gets its name only now, so the one moment in which a signal can strand
  // the key on disk is between this link and the rename.
  if (temporary.name().empty()) {
    if (auto named = name_unnamed_temporary(file.get(), directory, temporary); !named) {
      return named;
    }
  }
  if (auto closed = file.close(); !closed) return closed;
  if (auto same = ensure_still_leads_to(path, *location, status); !same) return same;
  if (::renameat(directory, temporary.name().c_str(), directory, location->name.c_str()) != 0) {
    return os_error(errno);
  }
  temporary.keep();
  created_file.keep();

  sync_directory(directory);
  // Whoever may write the directory can put a file of its own at the temporary's name before the
  // rename moves it: success means the path holds the file that was written.
  return ensure_still_leads_to(path, *location, written);
}

}  // namespace kestrin::remote_pairing
