// The general writer of private files: where the document lands through links, in special
// files and beside the file it replaces, and the situations where it must refuse.
#include "src/remote_pairing/private_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/error.hpp"
#include "tests/support/temp_directory.hpp"

namespace kestrin {
using remote_pairing::TemporaryKind;
using remote_pairing::write_private_file;
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::directory_listing;
using test::read_text;
using test::write_text;

class PrivateFileWrite : public ::testing::Test {
 protected:
  test::TempDirectory temp_;
  const fs::path& directory_ = temp_.path();
};

// --- Where the file lands ----------------------------------------------------------------

// Every entry below `directory`, relative to it, with its own kind (links are not followed).
std::map<std::string, fs::file_type> entry_kinds(const fs::path& directory) {
  std::map<std::string, fs::file_type> kinds;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    kinds[entry.path().lexically_relative(directory).string()] = entry.symlink_status().type();
  }
  return kinds;
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

void make_file(const fs::path& path, const std::string& text, mode_t mode) {
  write_text(path, text);
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// Everything readable from `fd` until its end (or, non-blocking, until it is empty).
std::string read_and_close(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

// Runs `body` in a forked child and returns what it reports: empty when all went well. The
// child may change what the test process must not: its user, its mount namespace, its standard
// output. A child still running after a generous while is killed: a writer that waits fails.
std::string in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& error) {
      report = std::string("arranging failed: ") + error.what();
    }
    const auto ignored = ::write(pipe_fds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = true;
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) return "child timed out: " + report;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + report;
  return report;
}

// For arranging a situation with C calls: a failure ends the child with its reason.
void require(bool done, const std::string& what) {
  if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// In a child: a mount namespace of its own with a fresh tmpfs at `at`, gone with the child.
// The report starts with "no " where this machine cannot make one.
std::string private_tmpfs(const fs::path& at, const std::string& options) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("no private mount namespace with a tmpfs: ") + std::strerror(errno);
  }
  return "";
}

const std::string kDocument = "<?xml version=\"1.0\"?>\n<plist>new</plist>\n";
const Bytes kDocumentBytes(kDocument.begin(), kDocument.end());
const std::string kLongName = std::string(249, 'p') + ".plist";  // 255 bytes, the limit
const std::string kPermissionDenied =
    R"(Socket(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))";
const std::string kPathChanged =
    R"(Socket(Custom { kind: Other, error: "the path changed while the pairing file was written" }))";

struct Situation {
  const char* name;
  std::function<void(const fs::path& directory)> arrange;
  std::string path;                                   // what the caller names
  std::string final_target;                           // where the document must land
  mode_t mode;                                        // of the final target afterwards
  std::map<std::string, fs::file_type> entries;       // everything there afterwards
  std::map<std::string, std::string> unchanged = {};  // entries that keep their bytes
  mode_t umask = 022;                                 // the caller's file-creation mask
};

TEST_F(PrivateFileWrite, EachSituationGetsTheDocumentAtItsFinalTargetAndNothingElse) {
  using enum fs::file_type;
  // clang-format off
  const std::vector<Situation> situations = {
      {"missing file",
       [](const fs::path&) {},
       "pairing.plist", "pairing.plist", 0600, {{"pairing.plist", regular}}},
      {"missing file, under a umask that leaves only reading to the owner",
       [](const fs::path&) {},
       "pairing.plist", "pairing.plist", 0600, {{"pairing.plist", regular}}, {}, 0277},
      {"missing file, under a umask that takes nothing away",
       [](const fs::path&) {},
       "pairing.plist", "pairing.plist", 0600, {{"pairing.plist", regular}}, {}, 0},
      {"regular file, under a umask that leaves only reading to the owner",
       [](const fs::path& d) { make_file(d / "pairing.plist", "old", 0600); },
       "pairing.plist", "pairing.plist", 0600, {{"pairing.plist", regular}}, {}, 0277},
      {"regular file, longer and readable by all",
       [](const fs::path& d) { make_file(d / "pairing.plist", std::string(500, '~'), 0644); },
       "pairing.plist", "pairing.plist", 0600, {{"pairing.plist", regular}}},
      {"link to a file",
       [](const fs::path& d) {
         make_file(d / "real.plist", "old", 0644);
         fs::create_symlink("real.plist", d / "link.plist");
       },
       "link.plist", "real.plist", 0600, {{"link.plist", symlink}, {"real.plist", regular}}},
      {"link into another directory, through a relative chain",
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         make_file(d / "sub" / "real.plist", "old", 0644);
         fs::create_symlink("real.plist", d / "sub" / "second");
         fs::create_symlink("sub/second", d / "first");
       },
       "first", "sub/real.plist", 0600,
       {{"first", symlink}, {"sub", directory}, {"sub/second", symlink},
        {"sub/real.plist", regular}}},
      {"five relative links of 1.2 KB each, longer together than any path",
       [](const fs::path& d) {
         make_file(d / "real.plist", "old", 0644);
         const std::string detour(1200, '/');  // "a////b" is "a/b" to the kernel
         for (int i = 1; i <= 5; ++i) {
           const std::string next = i == 5 ? "real.plist" : "link" + std::to_string(i + 1);
           fs::create_symlink("." + detour + next, d / ("link" + std::to_string(i)));
         }
       },
       "link1", "real.plist", 0600,
       {{"link1", symlink}, {"link2", symlink}, {"link3", symlink}, {"link4", symlink},
        {"link5", symlink}, {"real.plist", regular}}},
      {"dangling link",
       [](const fs::path& d) { fs::create_symlink("created.plist", d / "link.plist"); },
       "link.plist", "created.plist", 0600,
       {{"link.plist", symlink}, {"created.plist", regular}}},
      {"FIFO with a reader",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0640), 0); },
       "pipe", "pipe", 0640, {{"pipe", fifo}}},
      {"link to a FIFO",
       [](const fs::path& d) {
         ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0640), 0);
         fs::create_symlink("pipe", d / "link");
       },
       "link", "pipe", 0640, {{"link", symlink}, {"pipe", fifo}}},
      {"255-byte name",
       [](const fs::path&) {},
       kLongName, kLongName, 0600, {{kLongName, regular}}},
      {"255-byte name over an old file",
       [](const fs::path& d) { make_file(d / kLongName, "old", 0644); },
       kLongName, kLongName, 0600, {{kLongName, regular}}},
      {"hard link: the other name keeps the old file",
       [](const fs::path& d) {
         make_file(d / "pairing.plist", "old", 0644);
         fs::create_hard_link(d / "pairing.plist", d / "other.plist");
       },
       "pairing.plist", "pairing.plist", 0600,
       {{"pairing.plist", regular}, {"other.plist", regular}}, {{"other.plist", "old"}}},
  };
  // clang-format on

  for (const TemporaryKind kind : {TemporaryKind::kUnnamed, TemporaryKind::kNamed}) {
    SCOPED_TRACE(kind == TemporaryKind::kUnnamed ? "unnamed temporary" : "named temporary");
    for (const Situation& situation : situations) {
      SCOPED_TRACE(situation.name);
      const fs::path directory = temp_.arranged(situation.arrange);
      const fs::path final_target = directory / situation.final_target;

      // A FIFO's bytes are what its reader gets. The read end is open before the write, so the
      // writer never waits, and the document fits in the pipe's buffer.
      int reader = -1;
      if (fs::is_fifo(fs::symlink_status(final_target))) {
        reader = ::open(final_target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
      }
      const mode_t previous_umask = ::umask(situation.umask);
      const auto written =
          write_private_file((directory / situation.path).string(), kDocumentBytes, kind);
      ::umask(previous_umask);
      const std::string received = reader >= 0 ? read_and_close(reader) : read_text(final_target);
      ASSERT_TRUE(written) << debug_text(written.error());

      EXPECT_EQ(received, kDocument);
      EXPECT_EQ(mode_of(final_target), situation.mode);
      EXPECT_EQ(entry_kinds(directory), situation.entries);
      for (const auto& [name, text] : situation.unchanged) {
        EXPECT_EQ(read_text(directory / name), text) << name;
      }
    }
  }
}

TEST_F(PrivateFileWrite, LinkLoopFailsAndChangesNothing) {
  fs::create_symlink("b", directory_ / "a");
  fs::create_symlink("a", directory_ / "b");
  const auto written = write_private_file((directory_ / "a").string(), kDocumentBytes);
  ASSERT_FALSE(written);
  EXPECT_EQ(
      debug_text(written.error()),
      R"(Socket(Os { code: 40, kind: FilesystemLoop, message: "Too many levels of symbolic links" }))");
  EXPECT_EQ(entry_kinds(directory_),
            (std::map<std::string, fs::file_type>{{"a", fs::file_type::symlink},
                                                  {"b", fs::file_type::symlink}}));
}

// /dev/stdout and its kind name a pipe through a link whose text ("pipe:[N]") is no path.
TEST_F(PrivateFileWrite, DescriptorLinkToAPipeIsWrittenThroughTheKernel) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const auto written =
      write_private_file("/proc/self/fd/" + std::to_string(pipe_fds[1]), kDocumentBytes);
  ::close(pipe_fds[1]);
  const std::string received = read_and_close(pipe_fds[0]);
  ASSERT_TRUE(written) << debug_text(written.error());
  EXPECT_EQ(received, kDocument);
}

// A user who may write the file but not add to its directory gets no document there, whoever
// owns the file and however private it is: rewriting it in place would leave it cut or empty
// after a full disk or a kill, and show the key to whoever opened it while it was readable. The
// file stays as it was, byte for byte.
TEST_F(PrivateFileWrite, UnwritableDirectoryRefusesAndLeavesTheFileAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
  constexpr uid_t kNobody = 65534;
  const std::string old_text(500, '~');
  struct Row {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  const Row rows[] = {
      {"the user's own private file", kNobody, 0600},
      {"the user's own file, private but executable", kNobody, 0700},
      {"the user's own file readable by all", kNobody, 0644},
      {"another user's file open to all", 0, 0666},
  };
  fs::permissions(directory_, static_cast<fs::perms>(0755));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path locked = directory_ / "locked";
    fs::remove_all(locked);
    fs::create_directory(locked);
    fs::permissions(locked, static_cast<fs::perms>(0555));
    const fs::path path = locked / "pairing.plist";
    make_file(path, old_text, row.mode);
    ASSERT_EQ(::chown(path.c_str(), row.owner, row.owner), 0);

    const std::string report = in_child([&]() -> std::string {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        return std::string("cannot become nobody: ") + std::strerror(errno);
      }
      const auto written = write_private_file(path.string(), kDocumentBytes);
      return written ? "written" : debug_text(written.error());
    });
    if (report.starts_with("cannot become nobody")) GTEST_SKIP() << report;
    EXPECT_EQ(report, kPermissionDenied);

    EXPECT_EQ(read_text(path), old_text);
    EXPECT_EQ(mode_of(path), row.mode);
    EXPECT_EQ(entry_kinds(locked),
              (std::map<std::string, fs::file_type>{{"pairing.plist", fs::file_type::regular}}));
  }
}

// Everything below `directory` as text, entry by entry: kind, owner, mode, and the bytes of a
// file or the text of a link. FIFOs are not read, so a reader held on one keeps its place.
std::string snapshot(const fs::path& directory) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) return "cannot lstat " + entry.path().string();
    text += entry.path().lexically_relative(directory).string() + " " +
            std::to_string(status.st_mode) + " " + std::to_string(status.st_uid);
    if (S_ISREG(status.st_mode)) text += " " + read_text(entry.path());
    if (S_ISLNK(status.st_mode)) text += " -> " + fs::read_symlink(entry.path()).string();
    text += "\n";
  }
  return text;
}

// Where the switch fs.<name> is off, the reason a row resting on it cannot be tried.
std::optional<std::string> protection_off(const std::string& name) {
  const std::string value = read_text("/proc/sys/fs/" + name);
  if (!value.empty() && value.front() != '0') return std::nullopt;
  return "fs." + name + " is off on this machine";
}

constexpr uid_t kOtherUser = 65534;

void give_to_other_user(const fs::path& path) {
  require(::lchown(path.c_str(), kOtherUser, kOtherUser) == 0, "lchown " + path.string());
}

void make_fifo(const fs::path& path, mode_t mode) {
  require(::mkfifo(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0,
          "mkfifo " + path.string());
}

// Another user's FIFO at `fifo`, that user reading it: the reader the key would reach, held
// until the child that arranged it ends.
void others_fifo_with_a_reader(const fs::path& fifo) {
  make_fifo(fifo, 0666);
  give_to_other_user(fifo);
  require(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) >= 0, "reader");
}

// A directory of another user's, open to all to read and search.
void others_directory(const fs::path& directory, mode_t mode) {
  fs::create_directory(directory);
  require(::chmod(directory.c_str(), mode) == 0, "chmod " + directory.string());
  give_to_other_user(directory);
}

struct Refusal {
  const char* name;
  std::string protection;     // the fs.protected_* switch the refusal rests on, if any
  std::string tmpfs_options;  // of the tmpfs that holds the situation
  std::function<void(const fs::path& directory)> arrange;
  std::string path;
  std::string error;
  uid_t user = 0;  // who writes
};

// Runs each refusal on a tmpfs of its own, in a mount namespace of its own, under both kinds
// of temporary. Returns the rows it could not try, each with its reason.
std::vector<std::string> expect_refusals(const fs::path& directory,
                                         const std::vector<Refusal>& refusals) {
  std::vector<std::string> not_tried;
  fs::create_directory(directory);
  for (const TemporaryKind kind : {TemporaryKind::kUnnamed, TemporaryKind::kNamed}) {
    SCOPED_TRACE(kind == TemporaryKind::kUnnamed ? "unnamed temporary" : "named temporary");
    for (const Refusal& refusal : refusals) {
      SCOPED_TRACE(refusal.name);
      if (!refusal.protection.empty()) {
        if (auto reason = protection_off(refusal.protection)) {
          if (kind == TemporaryKind::kUnnamed) {
            not_tried.push_back(std::string(refusal.name) + " (" + *reason + ")");
          }
          continue;
        }
      }
      const std::string report = in_child([&]() -> std::string {
        if (std::string no = private_tmpfs(directory, refusal.tmpfs_options); !no.empty()) {
          return no;
        }
        refusal.arrange(directory);
        const std::string before = snapshot(directory);
        // Only for the write: the snapshot afterwards reads what that user may not.
        require(refusal.user == 0 || (::setgroups(0, nullptr) == 0 &&
                                      ::setegid(refusal.user) == 0 && ::seteuid(refusal.user) == 0),
                "becoming the writing user");
        const auto written =
            write_private_file((directory / refusal.path).string(), kDocumentBytes, kind);
        require(::seteuid(0) == 0 && ::setegid(0) == 0, "becoming root again");
        std::string outcome = written ? "written" : debug_text(written.error());
        if (const std::string after = snapshot(directory); after != before) {
          outcome += "\nchanged from\n" + before + "to\n" + after;
        }
        return outcome;
      });
      if (report.starts_with("no ")) return {report};
      EXPECT_EQ(report, refusal.error);
    }
  }
  return not_tried;
}

// Situations a local user can prepare where the writer must refuse at once and change nothing.
TEST_F(PrivateFileWrite, EachRefusalFailsAtOnceAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs and owning files for others needs root";
  // clang-format off
  const std::vector<Refusal> refusals = {
      {"FIFO without a reader: an error, never a wait", "", "mode=0755",
       [](const fs::path& d) { make_fifo(d / "pipe", 0666); },
       "pipe",
       R"(Socket(Os { code: 6, kind: Uncategorized, message: "No such device or address" }))"},
      {"another user's file open to all, the file system's inodes used up", "",
       "mode=1777,uid=65534,gid=65534,nr_inodes=8",
       [](const fs::path& d) {
         make_file(d / "pairing.plist", "another user's", 0666);
         give_to_other_user(d / "pairing.plist");
         for (int i = 0;; ++i) {
           const int fd = ::open((d / ("filler" + std::to_string(i))).c_str(),
                                 O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
           if (fd < 0) {
             require(errno == ENOSPC, "filling the inodes");
             break;
           }
           ::close(fd);
         }
       },
       "pairing.plist",
       R"(Socket(Os { code: 28, kind: StorageFull, message: "No space left on device" }))"},
      {"another user's FIFO in that user's own directory, with that user reading", "",
       "mode=0755",
       [](const fs::path& d) {
         others_directory(d / "theirs", 0755);
         others_fifo_with_a_reader(d / "theirs" / "pairing.plist");
       },
       "theirs/pairing.plist", kPermissionDenied},
      {"the caller's own link to another user's FIFO, with that user reading", "", "mode=0755",
       [](const fs::path& d) {
         others_directory(d / "theirs", 0755);
         others_fifo_with_a_reader(d / "theirs" / "fifo");
         fs::create_symlink("theirs/fifo", d / "pairing.plist");
       },
       "pairing.plist", kPermissionDenied},
      // Group-writable, not open to all: the kernel's protection covers it only at its
      // strictest level, as if fs.protected_fifos were off.
      {"another user's FIFO in a sticky directory, with that user reading", "", "mode=0755",
       [](const fs::path& d) {
         fs::create_directory(d / "shared");
         require(::chmod((d / "shared").c_str(), 01775) == 0, "chmod shared");
         others_fifo_with_a_reader(d / "shared" / "pairing.plist");
       },
       "shared/pairing.plist", kPermissionDenied},
  };
  // clang-format on
  if (auto not_tried = expect_refusals(directory_ / "situation", refusals); !not_tried.empty()) {
    GTEST_SKIP() << not_tried.front();
  }
}

// The writer finds the file by the kernel's own lookup, with the caller's rights, on every
// machine: a directory on the way that the caller may not search refuses the path, whether it is
// named or reached through a link, and however open the file inside it is.
TEST_F(PrivateFileWrite, KernelLookupRefusesWhatTheCallerMayNotReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs and owning files for others needs root";
  const auto arrange_private = [](const fs::path& d) {
    fs::create_directory(d / "private");
    fs::permissions(d / "private", static_cast<fs::perms>(0700));
    make_file(d / "private" / "pairing.plist", "root's", 0666);
  };
  // clang-format off
  const std::vector<Refusal> refusals = {
      {"a file open to all in a directory the user may not search", "", "mode=1777",
       arrange_private, "private/pairing.plist", kPermissionDenied, kOtherUser},
      {"a link to it", "", "mode=1777",
       [&](const fs::path& d) {
         arrange_private(d);
         fs::create_symlink("private/pairing.plist", d / "pairing.plist");
       },
       "pairing.plist", kPermissionDenied, kOtherUser},
      {"a dangling link into that directory", "", "mode=1777",
       [&](const fs::path& d) {
         arrange_private(d);
         fs::create_symlink("private/created.plist", d / "pairing.plist");
       },
       "pairing.plist", kPermissionDenied, kOtherUser},
  };
  // clang-format on
  if (auto no = expect_refusals(directory_ / "situation", refusals); !no.empty()) {
    GTEST_SKIP() << no.front();
  }
}

// The same, where only the kernel's protections for sticky, world-writable directories stand
// between another user's preparations and the key: the writer opens the name as any program
// does, so they apply.
TEST_F(PrivateFileWrite, KernelProtectionsOfStickyDirectoriesApply) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs and owning files for others needs root";
  // clang-format off
  const std::vector<Refusal> refusals = {
      {"another user's link in a sticky directory, to a private file", "protected_symlinks",
       "mode=1777",
       [](const fs::path& d) {
         fs::create_directory(d / "private");
         fs::permissions(d / "private", static_cast<fs::perms>(0700));
         make_file(d / "private" / "victim", "the victim's", 0644);
         fs::create_symlink("private/victim", d / "pairing.plist");
         give_to_other_user(d / "pairing.plist");
       },
       "pairing.plist", kPermissionDenied},
      {"another user's dangling link in a sticky directory, into a private one",
       "protected_symlinks", "mode=1777",
       [](const fs::path& d) {
         fs::create_directory(d / "private");
         fs::permissions(d / "private", static_cast<fs::perms>(0700));
         fs::create_symlink("private/created", d / "pairing.plist");
         give_to_other_user(d / "pairing.plist");
       },
       "pairing.plist", kPermissionDenied},
      {"another user's FIFO in a sticky directory, with that user reading", "protected_fifos",
       "mode=1777",
       [](const fs::path& d) { others_fifo_with_a_reader(d / "pairing.plist"); },
       "pairing.plist", kPermissionDenied},
      {"another user's file open to all in a sticky directory", "protected_regular",
       "mode=1777",
       [](const fs::path& d) {
         make_file(d / "pairing.plist", "another user's", 0666);
         give_to_other_user(d / "pairing.plist");
       },
       "pairing.plist", kPermissionDenied},
  };
  // clang-format on
  if (auto not_tried = expect_refusals(directory_ / "situation", refusals); !not_tried.empty()) {
    std::string reasons;
    for (const std::string& row : not_tried) reasons += "\n  " + row;
    GTEST_SKIP() << "not tried:" << reasons;
  }
}

// In a child: /dev of its own, holding only the links a program may be given for its standard
// output and error. Never the machine's own /dev: a writer that renamed over the name
// would replace it.
std::string private_dev() {
  if (std::string no = private_tmpfs("/dev", "mode=0755"); !no.empty()) return no;
  require(::symlink("/proc/self/fd/1", "/dev/stdout") == 0, "symlink /dev/stdout");
  require(::symlink("/proc/self/fd/2", "/dev/stderr") == 0, "symlink /dev/stderr");
  require(::symlink("/proc/self/fd", "/dev/fd") == 0, "symlink /dev/fd");
  return "";
}

// The caller's standard output or error, named by one of its own names and redirected to a file
// by the shell (">" or ">>"), to a pipe or to a socket, takes the document as a stream does:
// through its own descriptor, at its place, after the console lines printed before (even those
// still held in stdio's buffer) and before those printed after. Nothing before it is lost; the
// file keeps its inode and mode. Nothing is opened, so a socket, which no open reaches, and a
// pipe that another user made, which the writer may not open, take it as well.
TEST_F(PrivateFileWrite, StandardStreamTakesTheDocumentInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private /dev needs root";
  enum class Redirect : std::uint8_t { Truncate, Append, Pipe, Socket };
  struct Row {
    const char* name;
    int stream;
    Redirect redirect;
    std::string path;
    uid_t user = 0;  // who writes; the pipe and the log are root's
  };
  const Row rows[] = {
      {"/dev/stdout > log", STDOUT_FILENO, Redirect::Truncate, "/dev/stdout"},
      {"/dev/stdout >> log", STDOUT_FILENO, Redirect::Append, "/dev/stdout"},
      {"/dev/fd/1 | reader", STDOUT_FILENO, Redirect::Pipe, "/dev/fd/1"},
      {"/dev/stdout | reader, the pipe made by another user", STDOUT_FILENO, Redirect::Pipe,
       "/dev/stdout", kOtherUser},
      {"/proc/self/fd/1, a socket", STDOUT_FILENO, Redirect::Socket, "/proc/self/fd/1"},
      {"/dev/stderr 2> log", STDERR_FILENO, Redirect::Truncate, "/dev/stderr"},
      {"/dev/fd/2 2>> log", STDERR_FILENO, Redirect::Append, "/dev/fd/2"},
      {"/proc/self/fd/2, a socket", STDERR_FILENO, Redirect::Socket, "/proc/self/fd/2"},
  };
  const fs::path log = directory_ / "run.log";
  const std::string earlier = "earlier run\n";
  const std::string console = "console line\n";
  const std::string last = "last line\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    make_file(log, earlier, 0644);
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);

    // The child reports what the stream received, or why it could not run.
    const std::string report = in_child([&]() -> std::string {
      if (std::string no = private_dev(); !no.empty()) return no;
      FILE* const console_file = row.stream == STDOUT_FILENO ? stdout : stderr;
      // Nothing of the test's own output may reach the stream; the console line stays in the
      // buffer until someone flushes it.
      __fpurge(console_file);
      require(std::setvbuf(console_file, nullptr, _IOFBF, BUFSIZ) == 0, "setvbuf");
      int ends[2] = {-1, -1};  // the reading end first
      int stream = -1;
      if (row.redirect == Redirect::Pipe) {
        require(::pipe2(ends, O_CLOEXEC) == 0, "pipe");
        stream = ends[1];
      } else if (row.redirect == Redirect::Socket) {
        require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
        stream = ends[1];
      } else {
        const int flags = row.redirect == Redirect::Append ? O_APPEND : O_TRUNC;
        stream = ::open(log.c_str(), O_WRONLY | O_CLOEXEC | flags);
      }
      require(stream >= 0 && ::dup2(stream, row.stream) == row.stream, "redirect");
      ::close(stream);
      require(row.user == 0 || (::setgroups(0, nullptr) == 0 && ::setgid(row.user) == 0 &&
                                ::setuid(row.user) == 0),
              "becoming the writing user");
      std::fputs(console.c_str(), console_file);
      const auto written = write_private_file(row.path, kDocumentBytes);
      require(::write(row.stream, last.data(), last.size()) == static_cast<ssize_t>(last.size()),
              "last line");
      if (!written) return "failed: " + debug_text(written.error());
      if (ends[0] < 0) return read_text(log);
      ::close(row.stream);
      return read_and_close(ends[0]);
    });
    if (report.starts_with("no ")) GTEST_SKIP() << report;
    const std::string kept = row.redirect == Redirect::Append ? earlier : "";
    EXPECT_EQ(report, kept + console + kDocument + last);

    struct stat after {};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0644U);
    EXPECT_EQ(directory_listing(directory_), std::vector<std::string>{"run.log"});
  }
}

// The stream's names put nothing anywhere but into the stream: with its descriptor closed, or
// open only for reading, the write fails and creates nothing, in /dev or elsewhere.
TEST_F(PrivateFileWrite, StreamNameOfAStreamThatCannotTakeItFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private /dev needs root";
  struct Row {
    const char* name;
    int stream;
    bool reads_only;  // else closed
    std::string path;
  };
  const Row rows[] = {
      {"/dev/stdout, 1 closed", STDOUT_FILENO, false, "/dev/stdout"},
      {"/proc/self/fd/2, 2 closed", STDERR_FILENO, false, "/proc/self/fd/2"},
      {"/dev/fd/1, 1 open only for reading", STDOUT_FILENO, true, "/dev/fd/1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string report = in_child([&]() -> std::string {
      if (std::string no = private_dev(); !no.empty()) return no;
      ::close(row.stream);
      if (row.reads_only) {
        require(::open((directory_ / "input").c_str(), O_RDONLY | O_CREAT, 0600) == row.stream,
                "reading descriptor");
      }
      const auto written = write_private_file(row.path, kDocumentBytes);
      std::string listing;
      for (const std::string& name : directory_listing("/dev")) listing += " " + name;
      return (written ? "written" : debug_text(written.error())) + ";" + listing;
    });
    if (report.starts_with("no ")) GTEST_SKIP() << report;
    EXPECT_EQ(
        report,
        R"(Socket(Os { code: 9, kind: Uncategorized, message: "Bad file descriptor" }); fd stderr stdout)");
  }
}

// Any other name is a file like any other, even one that leads to the file the standard output
// goes to: a name that someone else made cannot steer the key into the stream, which here is a
// log open to all. The name is replaced by a private file; the stream keeps only its own lines.
TEST_F(PrivateFileWrite, NameLeadingToTheStreamsFileIsAFileLikeAnyOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private /dev needs root";
  struct Row {
    const char* name;
    std::function<void(const fs::path& directory)> arrange;
    std::string path;
  };
  const Row rows[] = {
      {"the log's own name", [](const fs::path&) {}, "run.log"},
      {"a hard link to the log, as another user may make one in a sticky directory",
       [](const fs::path& d) { fs::create_hard_link(d / "run.log", d / "pair.plist"); },
       "pair.plist"},
      {"another user's link to the log in a sticky directory",
       [](const fs::path& d) {
         fs::create_symlink("run.log", d / "pair.plist");
         give_to_other_user(d / "pair.plist");
       },
       "pair.plist"},
  };
  const std::string earlier = "earlier run\n";
  const std::string console = "console line\n";
  const std::string last = "last line\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path directory = temp_.arranged([&](const fs::path& d) {
      fs::permissions(d, static_cast<fs::perms>(01777));
      make_file(d / "run.log", earlier, 0644);
      row.arrange(d);
    });
    const fs::path log = directory / "run.log";
    // The child reports what the stream's file received, then what the path holds.
    const std::string report = in_child([&]() -> std::string {
      if (std::string no = private_dev(); !no.empty()) return no;
      __fpurge(stdout);
      require(std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ) == 0, "setvbuf");
      const int stream = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const int stream_file = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
      require(stream >= 0 && stream_file >= 0 && ::dup2(stream, STDOUT_FILENO) == STDOUT_FILENO,
              "redirect");
      ::close(stream);
      std::fputs(console.c_str(), stdout);
      const auto written = write_private_file((directory / row.path).string(), kDocumentBytes);
      std::fflush(stdout);
      require(::write(STDOUT_FILENO, last.data(), last.size()) == static_cast<ssize_t>(last.size()),
              "last line");
      if (!written) return "failed: " + debug_text(written.error());
      return read_and_close(stream_file) + "|" + std::to_string(mode_of(directory / row.path)) +
             " " + read_text(directory / row.path);
    });
    if (report.starts_with("no ")) GTEST_SKIP() << report;
    EXPECT_EQ(report, earlier + console + last + "|384 " + kDocument);
  }
}

// A library caller that closed its standard output or error has no such stream: the write's own
// descriptor, which takes the lowest free number, is never taken for one. Nor is a descriptor 1
// that only reads the file. The file is replaced by a private one as any other file is.
TEST_F(PrivateFileWrite, OnlyOutputStreamsOpenBeforeTheWriteCount) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& file)> arrange;
  };
  const Row rows[] = {
      {"1 closed", [](const fs::path&) { ::close(STDOUT_FILENO); }},
      {"2 closed", [](const fs::path&) { ::close(STDERR_FILENO); }},
      {"1 and 2 closed",
       [](const fs::path&) {
         ::close(STDOUT_FILENO);
         ::close(STDERR_FILENO);
       }},
      {"1 reads the file",
       [](const fs::path& file) {
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         require(fd >= 0 && ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO, "redirect");
       }},
  };
  const fs::path path = directory_ / "pairing.plist";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    make_file(path, "old", 0644);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string report = in_child([&]() -> std::string {
      row.arrange(path);
      const auto written = write_private_file(path.string(), kDocumentBytes);
      return written ? "" : debug_text(written.error());
    });
    EXPECT_EQ(report, "");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(mode_of(path), 0600U);
    EXPECT_EQ(read_text(path), kDocument);
    EXPECT_EQ(directory_listing(directory_), std::vector<std::string>{"pairing.plist"});
  }
}

// A second process swaps the name between another user's file open to all and a FIFO of the
// caller's own with a reader, again and again, while the writer runs: the writer may find
// either, and may fail once the name has moved, but the key never reaches that user's file.
TEST_F(PrivateFileWrite, NameSwappedDuringTheWriteNeverLeadsIntoTheOtherFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "owning files for another user needs root";
  const fs::path keep = directory_ / "keep";
  const fs::path directory = directory_ / "race";
  fs::create_directory(keep);
  fs::create_directory(directory);
  const std::string bait = "another user's";
  make_file(keep / "file", bait, 0666);
  make_fifo(keep / "fifo", 0666);
  give_to_other_user(keep / "file");
  const int reader = ::open((keep / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  const pid_t swapper = ::fork();
  if (swapper == 0) {
    // Ends with the test, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) ::_exit(0);
    // Fails while a name is missing, that is while the test sets the two names up again.
    for (;;)
      ::renameat2(AT_FDCWD, (directory / "a").c_str(), AT_FDCWD, (directory / "b").c_str(),
                  RENAME_EXCHANGE);
  }
  ASSERT_GT(swapper, 0);
  struct StopOnExit {
    pid_t pid;
    ~StopOnExit() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } const stop_swapper{swapper};

  int failures = 0;
  for (int round = 0; round < 400; ++round) {
    fs::remove(directory / "a");
    fs::remove(directory / "b");
    fs::create_hard_link(keep / "file", directory / "a");
    fs::create_hard_link(keep / "fifo", directory / "b");
    // Either name, so that the writer finds each of the two files often.
    const auto written =
        write_private_file((directory / (round % 2 == 0 ? "a" : "b")).string(), kDocumentBytes);
    if (!written) {
      ++failures;
      EXPECT_EQ(debug_text(written.error()), kPathChanged);
    }
    std::string received;
    char buffer[512];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    EXPECT_TRUE(received.empty() || received == kDocument) << received;
    ASSERT_EQ(read_text(keep / "file"), bait) << "round " << round;
  }
  ::close(reader);
  RecordProperty("failed_writes", failures);

  // No temporary stays behind: only the two names, whatever each leads to now.
  EXPECT_EQ(directory_listing(directory), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(mode_of(keep / "file"), 0666U);
}

// Holds, in a thread of its own, every open of the file or directory at `path` (for a directory,
// of every file in it) until `on_open` has run with a descriptor of the opened file: what another
// program can do to the writer between its open of the name and its rename, done at a known
// moment instead of by chance. `unavailable` says why it cannot run where it cannot.
class OpenHold {
 public:
  OpenHold(const fs::path& path, std::function<void(int opened)> on_open)
      : fanotify_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)) {
    if (fanotify_ < 0 ||
        ::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        path.c_str()) != 0) {
      unavailable = std::string("no fanotify: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this, on_open = std::move(on_open)] { serve(on_open); });
  }
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;
  ~OpenHold() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fanotify_ >= 0) ::close(fanotify_);
  }

  std::string unavailable;

 private:
  void serve(const std::function<void(int)>& on_open) {
    while (!stop_) {
      pollfd readable{fanotify_, POLLIN, 0};
      if (::poll(&readable, 1, 20) <= 0) continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      ssize_t n = ::read(fanotify_, buffer, sizeof buffer);
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
           event = FAN_EVENT_NEXT(event, n)) {
        if (event->fd < 0) continue;
        on_open(event->fd);
        const fanotify_response allow{event->fd, FAN_ALLOW};
        const auto ignored = ::write(fanotify_, &allow, sizeof allow);
        (void)ignored;
        ::close(event->fd);
      }
    }
  }

  int fanotify_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

ino_t inode_of(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// Another program changes where the path leads while the writer holds the file it opened: at
// the open itself, or later, when the writer opens its temporary. The write fails, and what the
// other program put at the path stays: a write that reports success has put the document where
// the caller's path leads.
TEST_F(PrivateFileWrite, PathChangedDuringTheWriteFailsAndReplacesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding the writer's opens needs root";
  enum class When : std::uint8_t { AtTheOpen, AtTheTemporary };
  struct Row {
    const char* name;
    std::function<void(const fs::path& directory)> arrange;
    std::string path;
    std::function<void(const fs::path& directory)> change;
    std::map<std::string, std::string> after;  // every name and its content, link texts as "->"
    // Only a named temporary has a name by the time it is opened, for another program to take.
    bool swaps_the_temporary = false;
  };
  const auto arrange_theirs = [](const fs::path& d) {
    write_text(d / "pairing.plist", "old");
    write_text(d / "theirs", "theirs");
  };
  const auto rename_in = [](const fs::path& d, const char* from, const char* to) {
    require(::rename((d / from).c_str(), (d / to).c_str()) == 0, "rename");
  };
  // clang-format off
  const std::vector<Row> rows = {
      {"the file renamed away and another one put at the path", arrange_theirs,
       "pairing.plist",
       [&](const fs::path& d) {
         rename_in(d, "pairing.plist", "away");
         rename_in(d, "theirs", "pairing.plist");
       },
       {{"away", "old"}, {"pairing.plist", "theirs"}}},
      {"another file renamed over the path", arrange_theirs,
       "pairing.plist",
       [&](const fs::path& d) { rename_in(d, "theirs", "pairing.plist"); },
       {{"pairing.plist", "theirs"}}},
      {"the path's link turned to another file",
       [](const fs::path& d) {
         write_text(d / "real", "old");
         write_text(d / "theirs", "theirs");
         fs::create_symlink("real", d / "pairing.plist");
       },
       "pairing.plist",
       [&](const fs::path& d) {
         fs::create_symlink("theirs", d / "new-link");
         rename_in(d, "new-link", "pairing.plist");
       },
       {{"pairing.plist", "-> theirs"}, {"real", "old"}, {"theirs", "theirs"}}},
      // The failed write removes only the empty file that its open created, never what another
      // program put at the path since.
      {"no file; another file renamed over the one the open created",
       [](const fs::path& d) { write_text(d / "theirs", "theirs"); },
       "pairing.plist",
       [&](const fs::path& d) { rename_in(d, "theirs", "pairing.plist"); },
       {{"pairing.plist", "theirs"}}},
      // The rename then moves that program's file to the path, and the key lies under the name
      // it chose: no success.
      {"the temporary renamed away and another file put at its name", arrange_theirs,
       "pairing.plist",
       [&](const fs::path& d) {
         for (const auto& entry : fs::directory_iterator(d)) {
           const std::string name = entry.path().filename().string();
           if (!name.starts_with(".kestrin-")) continue;
           rename_in(d, name.c_str(), "away");
           rename_in(d, "theirs", name.c_str());
         }
       },
       {{"away", kDocument}, {"pairing.plist", "theirs"}}, true},
  };
  // clang-format on
  for (const TemporaryKind kind : {TemporaryKind::kUnnamed, TemporaryKind::kNamed}) {
    SCOPED_TRACE(kind == TemporaryKind::kUnnamed ? "unnamed temporary" : "named temporary");
    for (const When when : {When::AtTheOpen, When::AtTheTemporary}) {
      SCOPED_TRACE(when == When::AtTheOpen ? "at the open" : "at the temporary's open");
      for (const Row& row : rows) {
        if (row.swaps_the_temporary &&
            (kind != TemporaryKind::kNamed || when != When::AtTheTemporary)) {
          continue;
        }
        SCOPED_TRACE(row.name);
        const fs::path directory = temp_.arranged(row.arrange);
        // Where the path leads nowhere yet, the open that creates the file is the first.
        struct stat file {};
        const bool existed = ::stat((directory / row.path).c_str(), &file) == 0;
        const std::string report = in_child([&]() -> std::string {
          bool changed = false;
          bool first = true;
          OpenHold hold(directory, [&](int opened) {
            const bool is_the_file = existed ? inode_of(opened) == file.st_ino : first;
            first = false;
            if (changed || is_the_file != (when == When::AtTheOpen)) return;
            row.change(directory);
            changed = true;
          });
          if (!hold.unavailable.empty()) return hold.unavailable;
          const auto written =
              write_private_file((directory / row.path).string(), kDocumentBytes, kind);
          if (!changed) return "the path was never changed";
          return written ? "written" : debug_text(written.error());
        });
        if (report.starts_with("no ")) GTEST_SKIP() << report;
        EXPECT_EQ(report, kPathChanged);
        std::map<std::string, std::string> after;
        for (const auto& entry : fs::directory_iterator(directory)) {
          const std::string name = entry.path().filename().string();
          after[name] = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                                           : read_text(entry.path());
        }
        EXPECT_EQ(after, row.after);
      }
    }
  }
}

// No one else may open the temporary while it is being made: it has no permission bits for
// group or others from its creation on, whatever the umask, on file systems with unnamed
// temporaries and on those without.
TEST_F(PrivateFileWrite, TemporaryIsPrivateFromItsCreation) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding the writer's opens needs root";
  for (const TemporaryKind kind : {TemporaryKind::kUnnamed, TemporaryKind::kNamed}) {
    SCOPED_TRACE(kind == TemporaryKind::kUnnamed ? "unnamed temporary" : "named temporary");
    const fs::path directory = temp_.arranged([](const fs::path&) {});
    const std::string report = in_child([&]() -> std::string {
      std::string modes;
      OpenHold hold(directory, [&](int opened) {
        struct stat status {};
        if (::fstat(opened, &status) == 0) modes += std::to_string(status.st_mode & 07777) + " ";
      });
      if (!hold.unavailable.empty()) return hold.unavailable;
      ::umask(0);
      const auto written =
          write_private_file((directory / "pairing.plist").string(), kDocumentBytes, kind);
      if (!written) return debug_text(written.error());
      return modes;
    });
    if (report.starts_with("no ")) GTEST_SKIP() << report;
    // The open of the name itself creates an empty file of mode 0600, and then the temporary.
    EXPECT_EQ(report, "384 384 ");
    EXPECT_EQ(mode_of(directory / "pairing.plist"), 0600U);
  }
}

// A FIFO or pipe whose reader starts late gets the whole document: the writer waits for it
// instead of giving up when the pipe is full. The document is larger than any pipe's buffer.
TEST_F(PrivateFileWrite, LateReaderOfAFifoGetsTheWholeDocument) {
  const Bytes large(1 << 20, 'k');
  struct Row {
    const char* name;
    bool through_a_link;
  };
  for (const Row& row : {Row{"FIFO", false}, Row{"pipe named by /proc/self/fd", true}}) {
    SCOPED_TRACE(row.name);
    int reader = -1;
    std::string path;
    int pipe_fds[2] = {-1, -1};
    if (row.through_a_link) {
      ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
      reader = pipe_fds[0];
      path = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
    } else {
      const fs::path fifo = temp_.arranged([](const fs::path&) {}) / "pipe";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      path = fifo.string();
    }
    std::string received;
    std::thread late_reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      pollfd readable{reader, POLLIN, 0};
      while (received.size() < large.size() && ::poll(&readable, 1, 5000) > 0) {
        char buffer[65536];
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
      }
    });
    const auto written = write_private_file(path, large);
    late_reader.join();
    ::close(reader);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    ASSERT_TRUE(written) << debug_text(written.error());
    EXPECT_EQ(received.size(), large.size());
    EXPECT_EQ(received, std::string(large.begin(), large.end()));
  }
}

// A file directly in the root directory, as a service or a container writes it with its working
// directory at "/". The root is a tmpfs of the child's own, under chroot.
TEST_F(PrivateFileWrite, FileDirectlyInTheRootDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root directory of the test's own needs root";
  struct Row {
    const char* name;
    std::string path;
    bool link;  // the path is a link "link" to "/pairing.plist"
  };
  const Row rows[] = {
      {"relative name, working directory /", "pairing.plist", false},
      {"absolute name", "/pairing.plist", false},
      {"link to an absolute name", "link", true},
  };
  const fs::path root = directory_ / "root";
  fs::create_directory(root);
  for (const TemporaryKind kind : {TemporaryKind::kUnnamed, TemporaryKind::kNamed}) {
    SCOPED_TRACE(kind == TemporaryKind::kUnnamed ? "unnamed temporary" : "named temporary");
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string report = in_child([&]() -> std::string {
        if (std::string no = private_tmpfs(root, "mode=0755"); !no.empty()) return no;
        require(::chroot(root.c_str()) == 0 && ::chdir("/") == 0, "chroot");
        write_text("/pairing.plist", "old");
        if (row.link) require(::symlink("/pairing.plist", "/link") == 0, "symlink");
        const auto written = write_private_file(row.path, kDocumentBytes, kind);
        if (!written) return debug_text(written.error());
        std::string listing;
        for (const std::string& name : directory_listing("/")) listing += name + " ";
        return listing + std::to_string(mode_of("/pairing.plist")) + " " +
               read_text("/pairing.plist");
      });
      if (report.starts_with("no ")) GTEST_SKIP() << report;
      EXPECT_EQ(report, std::string(row.link ? "link " : "") + "pairing.plist 384 " + kDocument);
    }
  }
}

// A working directory deeper than any path the kernel can spell: the relative name is looked up
// from it, as the open looked it up, without ever spelling its whole path.
TEST_F(PrivateFileWrite, RelativeNameInAWorkingDirectoryDeeperThanAnyPath) {
  for (const bool through_a_link : {false, true}) {
    SCOPED_TRACE(through_a_link ? "a link beside it" : "the name itself");
    const fs::path top = temp_.arranged([](const fs::path&) {});
    const std::string report = in_child([&]() -> std::string {
      require(::chdir(top.c_str()) == 0, "chdir");
      const std::string level(200, 'd');
      for (std::size_t depth = 0; depth * level.size() <= PATH_MAX; ++depth) {
        require(::mkdir(level.c_str(), 0755) == 0 && ::chdir(level.c_str()) == 0, "deeper");
      }
      if (through_a_link) require(::symlink("pairing.plist", "link") == 0, "symlink");
      const auto written =
          write_private_file(through_a_link ? "link" : "pairing.plist", kDocumentBytes);
      if (!written) return debug_text(written.error());
      std::string listing;
      for (const std::string& name : directory_listing(".")) listing += name + " ";
      return listing + std::to_string(mode_of("pairing.plist")) + " " + read_text("pairing.plist");
    });
    EXPECT_EQ(report,
              std::string(through_a_link ? "link " : "") + "pairing.plist 384 " + kDocument);
  }
}

// A failure at the first step after the open that created the file, finding where the file is
// (here for want of a descriptor), removes that file: the directory is as it was.
TEST_F(PrivateFileWrite, FailureRightAfterTheOpenLeavesNothing) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& directory)> arrange;
    std::string path;
    std::vector<std::string> listing;
  };
  const Row rows[] = {
      {"no file", [](const fs::path&) {}, "pairing.plist", {}},
      {"a dangling link to a name beside it",
       [](const fs::path& d) { fs::create_symlink("created.plist", d / "link.plist"); },
       "link.plist",
       {"link.plist"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path directory = temp_.arranged(row.arrange);
    const std::string report = in_child([&]() -> std::string {
      // The open of the name takes the last descriptor that the limit allows. The limit is
      // lifted again at once: a sanitizer's report at the exit needs descriptors of its own.
      const int lowest_free = ::dup(STDIN_FILENO);
      require(lowest_free >= 0, "dup");
      ::close(lowest_free);
      rlimit previous{};
      require(::getrlimit(RLIMIT_NOFILE, &previous) == 0, "getrlimit");
      rlimit limit = previous;
      limit.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
      require(::setrlimit(RLIMIT_NOFILE, &limit) == 0, "setrlimit");
      const auto written = write_private_file((directory / row.path).string(), kDocumentBytes);
      require(::setrlimit(RLIMIT_NOFILE, &previous) == 0, "setrlimit");
      return written ? "written" : debug_text(written.error());
    });
    EXPECT_EQ(report,
              R"(Socket(Os { code: 24, kind: Uncategorized, message: "Too many open files" }))");
    EXPECT_EQ(directory_listing(directory), row.listing);
  }
}

// A device node is written as it is, never replaced by a file holding the key. The node lives
// on a tmpfs in a mount namespace of the test's own, never in the real /dev.
TEST_F(PrivateFileWrite, DeviceNodeIsWrittenInPlaceAndStaysADevice) {
  const fs::path mount_point = directory_ / "dev";
  fs::create_directory(mount_point);
  const std::string report = in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      return std::string("no private mount namespace with a tmpfs: ") + std::strerror(errno);
    }
    const fs::path node = mount_point / "null";
    if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0 ||
        ::chmod(node.c_str(), 0666) != 0) {
      return std::string("no device node: ") + std::strerror(errno);
    }
    const auto written = write_private_file(node.string(), kDocumentBytes);
    if (!written) return debug_text(written.error());
    struct stat status {};
    if (::lstat(node.c_str(), &status) != 0) return "the node is gone";
    if (!S_ISCHR(status.st_mode) || status.st_rdev != ::makedev(1, 3)) return "not the device";
    if ((status.st_mode & 07777) != 0666) return "mode changed";
    if (entry_kinds(mount_point).size() != 1) return "something was left beside the node";
    return "";
  });
  if (report.starts_with("no ")) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

// A terminal shows the key to whoever sits at it: the writer's own terminal takes it, and so does
// root's (/dev/tty, the console), but another user's does not, however open its mode. The
// terminals are those of a devpts of the child's own, on a tmpfs of its own.
TEST_F(PrivateFileWrite, TerminalIsWrittenOnlyWhenTheWriterOrRootOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a devpts of the test's own needs root";
  struct Row {
    const char* name;
    uid_t owner;
    uid_t writer;
    std::string outcome;  // what the terminal shows, or the error
  };
  const Row rows[] = {
      {"the writer's own terminal", kOtherUser, kOtherUser, kDocument},
      {"root's terminal", 0, kOtherUser, kDocument},
      {"another user's terminal, written by root", kOtherUser, 0, kPermissionDenied},
  };
  fs::permissions(directory_, static_cast<fs::perms>(0755));
  const fs::path mount_point = directory_ / "dev";
  fs::create_directory(mount_point);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string report = in_child([&]() -> std::string {
      if (std::string no = private_tmpfs(mount_point, "mode=0755"); !no.empty()) return no;
      const fs::path pts = mount_point / "pts";
      require(::mkdir(pts.c_str(), 0755) == 0, "mkdir pts");
      if (::mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") != 0) {
        return std::string("no devpts of its own: ") + std::strerror(errno);
      }
      const int master = ::open((pts / "ptmx").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      int unlock = 0;
      unsigned number = 0;
      require(master >= 0 && ::ioctl(master, TIOCSPTLCK, &unlock) == 0 &&
                  ::ioctl(master, TIOCGPTN, &number) == 0,
              "pseudo-terminal");
      const fs::path terminal = pts / std::to_string(number);
      // Open to all, so that only ownership decides.
      require(::chown(terminal.c_str(), row.owner, row.owner) == 0 &&
                  ::chmod(terminal.c_str(), 0666) == 0,
              "terminal's owner");
      require(row.writer == 0 || (::setgroups(0, nullptr) == 0 && ::setegid(row.writer) == 0 &&
                                  ::seteuid(row.writer) == 0),
              "becoming the writing user");
      const auto written = write_private_file(terminal.string(), kDocumentBytes);
      if (!written) return debug_text(written.error());
      // The terminal turns each line feed into a carriage return and a line feed.
      std::string shown = read_and_close(master);
      std::erase(shown, '\r');
      return shown;
    });
    if (report.starts_with("no ")) GTEST_SKIP() << report;
    EXPECT_EQ(report, row.outcome);
  }
}

}  // namespace
}  // namespace kestrin
