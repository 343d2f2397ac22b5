// The general writer of private files: where the document lands through links, in special
// files and beside the file it replaces, and the situations where it must refuse.
#include "src/remote_pairing/private_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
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
};

TEST_F(PrivateFileWrite, EachSituationGetsTheDocumentAtItsFinalTargetAndNothingElse) {
  using enum fs::file_type;
  // clang-format off
  const std::vector<Situation> situations = {
      {"missing file",
       [](const fs::path&) {},
       "pairing.plist", "pairing.plist", 0600, {{"pairing.plist", regular}}},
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
      const auto written =
          write_private_file((directory / situation.path).string(), kDocumentBytes, kind);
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

// A user who may write the file but not add to its directory: only the user's own file that is
// private already is rewritten in place, since whoever opened a readable one earlier would read
// the key through that descriptor. Another user's file, even one open to all, never gets it.
TEST_F(PrivateFileWrite, UnwritableDirectoryRewritesOnlyAPrivateFileOfTheUsersOwnInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
  constexpr uid_t kNobody = 65534;
  const std::string old_text(500, '~');
  struct Row {
    const char* name;
    uid_t owner;
    mode_t mode_before;
    mode_t mode_after;
    std::string error;  // empty where the write succeeds
  };
  const Row rows[] = {
      {"the user's own private file", kNobody, 0600, 0600, ""},
      {"the user's own file, private but executable", kNobody, 0700, 0600, ""},
      {"the user's own file readable by all", kNobody, 0644, 0644, kPermissionDenied},
      {"the user's own file writable by its group", kNobody, 0620, 0620, kPermissionDenied},
      {"another user's file open to all", 0, 0666, 0666, kPermissionDenied},
  };
  fs::permissions(directory_, static_cast<fs::perms>(0755));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path locked = directory_ / "locked";
    fs::remove_all(locked);
    fs::create_directory(locked);
    fs::permissions(locked, static_cast<fs::perms>(0555));
    const fs::path path = locked / "pairing.plist";
    make_file(path, old_text, row.mode_before);
    ASSERT_EQ(::chown(path.c_str(), row.owner, row.owner), 0);

    const std::string report = in_child([&]() -> std::string {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        return std::string("cannot become nobody: ") + std::strerror(errno);
      }
      const auto written = write_private_file(path.string(), kDocumentBytes);
      return written ? "" : debug_text(written.error());
    });
    if (report.starts_with("cannot become nobody")) GTEST_SKIP() << report;
    EXPECT_EQ(report, row.error);

    EXPECT_EQ(read_text(path), row.error.empty() ? kDocument : old_text);
    EXPECT_EQ(mode_of(path), row.mode_after);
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

struct Refusal {
  const char* name;
  std::string protection;     // the fs.protected_* switch the refusal rests on, if any
  std::string tmpfs_options;  // of the tmpfs that holds the situation
  std::function<void(const fs::path& directory)> arrange;
  std::string path;
  std::string error;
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
        const auto written =
            write_private_file((directory / refusal.path).string(), kDocumentBytes, kind);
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
  };
  // clang-format on
  if (auto not_tried = expect_refusals(directory_ / "situation", refusals); !not_tried.empty()) {
    GTEST_SKIP() << not_tried.front();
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
       [](const fs::path& d) {
         make_fifo(d / "pairing.plist", 0666);
         give_to_other_user(d / "pairing.plist");
         // Held until the child ends: the reader the key would reach.
         require(::open((d / "pairing.plist").c_str(), O_RDONLY | O_NONBLOCK) >= 0, "reader");
       },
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

// In a child: /dev of its own, holding only the two links a program may be given for its
// standard output and error. Never the machine's own /dev: a writer that renamed over the name
// would replace it.
std::string private_dev() {
  if (std::string no = private_tmpfs("/dev", "mode=0755"); !no.empty()) return no;
  require(::symlink("/proc/self/fd/1", "/dev/stdout") == 0, "symlink /dev/stdout");
  require(::symlink("/proc/self/fd/2", "/dev/stderr") == 0, "symlink /dev/stderr");
  return "";
}

// The caller's standard output or error, redirected to a file by the shell (">" or ">>") or to a
// pipe, takes the document as a stream does: through its own descriptor, at its place, after
// the console lines printed before (even those still held in stdio's buffer) and before those
// printed after. Nothing before it is lost; the file keeps its inode and mode.
TEST_F(PrivateFileWrite, StandardStreamTakesTheDocumentInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private /dev needs root";
  enum class Redirect : std::uint8_t { Truncate, Append, Pipe };
  struct Row {
    const char* name;
    int stream;
    Redirect redirect;
    std::string path;  // empty: the log's own name
  };
  const Row rows[] = {
      {"/dev/stdout > log", STDOUT_FILENO, Redirect::Truncate, "/dev/stdout"},
      {"/dev/stdout >> log", STDOUT_FILENO, Redirect::Append, "/dev/stdout"},
      {"the log's own name, >> log", STDOUT_FILENO, Redirect::Append, ""},
      {"/dev/stdout | reader", STDOUT_FILENO, Redirect::Pipe, "/dev/stdout"},
      {"/dev/stderr 2> log", STDERR_FILENO, Redirect::Truncate, "/dev/stderr"},
      {"/dev/stderr 2>> log", STDERR_FILENO, Redirect::Append, "/dev/stderr"},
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
      int pipe_fds[2] = {-1, -1};
      int stream = -1;
      if (row.redirect == Redirect::Pipe) {
        require(::pipe2(pipe_fds, O_CLOEXEC) == 0, "pipe");
        stream = pipe_fds[1];
      } else {
        const int flags = row.redirect == Redirect::Append ? O_APPEND : O_TRUNC;
        stream = ::open(log.c_str(), O_WRONLY | O_CLOEXEC | flags);
      }
      require(stream >= 0 && ::dup2(stream, row.stream) == row.stream, "redirect");
      ::close(stream);
      std::fputs(console.c_str(), console_file);
      const auto written =
          write_private_file(row.path.empty() ? log.string() : row.path, kDocumentBytes);
      require(::write(row.stream, last.data(), last.size()) == static_cast<ssize_t>(last.size()),
              "last line");
      if (!written) return "failed: " + debug_text(written.error());
      if (row.redirect != Redirect::Pipe) return read_text(log);
      ::close(row.stream);
      return read_and_close(pipe_fds[0]);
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

// A library caller that closed its standard output or error has no such stream: the write's own
// descriptor, which takes the lowest free number, is never taken for one. The file is replaced
// by a private one as any other file is.
TEST_F(PrivateFileWrite, ClosedStandardDescriptorsAreNoStreams) {
  const std::vector<std::vector<int>> rows = {
      {STDOUT_FILENO}, {STDERR_FILENO}, {STDOUT_FILENO, STDERR_FILENO}};
  const fs::path path = directory_ / "pairing.plist";
  for (const std::vector<int>& closed : rows) {
    SCOPED_TRACE(closed.size() == 2 ? "1 and 2 closed"
                                    : std::to_string(closed.front()) + " closed");
    make_file(path, "old", 0644);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string report = in_child([&]() -> std::string {
      for (const int fd : closed) ::close(fd);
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

// A second process swaps the name between another user's file open to all and a FIFO that user
// reads, again and again, while the writer runs: the writer may find either, and may fail once
// the name has moved, but the key never reaches that user's file.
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
  give_to_other_user(keep / "fifo");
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

}  // namespace
}  // namespace kestrin
