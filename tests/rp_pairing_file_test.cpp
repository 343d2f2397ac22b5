// The pairing record: identifiers from names, key pairs, and the private XML file that other
// software reads, written whole or not at all.
#include "src/remote_pairing/rp_pairing_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/error.hpp"
#include "tests/support/pairing_file_reader.hpp"
#include "tests/support/temp_directory.hpp"

namespace kestrin::remote_pairing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// --- Identifier and keys -----------------------------------------------------------------

TEST(RpPairingFileGenerate, AbcGivesThePublishedIdentifier) {
  // The expected identifier is fixed for the name "abc" and recurs in later tests, so identifier
  // derivation from the name has to stay stable.
  EXPECT_EQ(RpPairingFile::generate("abc").identifier(), "5bd670ce-29c8-3369-a8a1-10ce44c7259e");
}

// The identifier depends on the name alone, and case matters: "Lurvane" and "lurvane" differ. Each
// generate call draws a fresh key pair, and a new record carries no alt_irk.
TEST(RpPairingFileGenerate, SameNameSameIdentifierNewKeys) {
  const RpPairingFile first = RpPairingFile::generate("lurvane");
  const RpPairingFile second = RpPairingFile::generate("lurvane");
  EXPECT_EQ(first.identifier(), second.identifier());
  EXPECT_NE(first.public_key(), second.public_key());
  EXPECT_FALSE(first.alt_irk().has_value());
  EXPECT_NE(RpPairingFile::generate("Lurvane").identifier(), first.identifier());
}

TEST(RpPairingFileGenerate, IdentifierIsALowerCaseVersion3Uuid) {
  // Names include the empty string, non-ASCII bytes and surrounding spaces; every one must still
  // give the same canonical 36-character shape.
  for (const char* name : {"", "abc", "Mac mini", "Wohnzimmer-Rechner \xc3\xa4", "  padded  "}) {
    SCOPED_TRACE(name);
    const std::string id = RpPairingFile::generate(name).identifier();
    ASSERT_EQ(id.size(), 36U);
    // Hyphens at 8, 13, 18 and 23 split the text into groups of 8, 4, 4, 4 and 12 hex digits.
    for (std::size_t i : {8U, 13U, 18U, 23U}) EXPECT_EQ(id[i], '-');
    // Index 14 is the first digit of the third group, the UUID version nibble.
    EXPECT_EQ(id[14], '3');
    // Index 19 starts the fourth group; a digit of 8, 9, a or b means the top two variant bits are
    // 10.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    // Only lower-case hex and hyphens pass, so an upper-case rendering would fail here.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

TEST(RpPairingFileGenerate, PublicKeyBelongsToTheSeedAndChangesWithIt) {
  RpPairingFile record = RpPairingFile::generate("abc");
  // The stored public key must be the one derived from the stored seed, not an independent value.
  EXPECT_EQ(record.public_key(), ed25519_public_key(record.private_key()));
  const Ed25519PublicKey before = record.public_key();
  // replace_key_pair takes a new seed and recomputes the public key, while the identifier keeps
  // following the name.
  record.replace_key_pair(generate_ed25519_seed());
  EXPECT_NE(record.public_key(), before);
  EXPECT_EQ(record.public_key(), ed25519_public_key(record.private_key()));
  EXPECT_EQ(record.identifier(), "5bd670ce-29c8-3369-a8a1-10ce44c7259e");
}

// --- The file ----------------------------------------------------------------------------

using test::directory_listing;
using test::read_pairing_file;
using test::read_text;
using test::write_text;

// Each test gets its own temporary directory and a fresh "abc" record.
class PairingFileWrite : public ::testing::Test {
 protected:
  // write_to_file is a coroutine. It runs alone on a private io_context until it finishes, and
  // get() then hands back its Result, or rethrows if the coroutine threw.
  static Result<void> write(const RpPairingFile& record, const fs::path& path) {
    asio::io_context io;
    auto done = asio::co_spawn(io, record.write_to_file(path.string()), asio::use_future);
    io.run();
    return done.get();
  }

  test::TempDirectory temp_;
  // This reference binds to temp_.path(), which works only because temp_ is declared, and so
  // constructed, first.
  const fs::path& directory_ = temp_.path();
  // Not const, so tests can add an alt_irk before writing.
  RpPairingFile record_ = RpPairingFile::generate("abc");
};

TEST_F(PairingFileWrite, ThreeEntriesInOrderWithoutAltIrk) {
  const fs::path path = directory_ / "pairing.plist";
  ASSERT_TRUE(write(record_, path));

  const auto entries = read_pairing_file(path);
  ASSERT_TRUE(entries);
  // The entry order is part of the format: public_key, private_key, identifier, with nothing more
  // when there is no alt_irk.
  ASSERT_EQ(entries->size(), 3U);
  EXPECT_EQ((*entries)[0].key, "public_key");
  EXPECT_EQ((*entries)[0].data, Bytes(record_.public_key().begin(), record_.public_key().end()));
  EXPECT_EQ((*entries)[1].key, "private_key");
  const auto seed = record_.private_key().span();
  EXPECT_EQ((*entries)[1].data, Bytes(seed.begin(), seed.end()));
  EXPECT_EQ((*entries)[2].key, "identifier");
  EXPECT_EQ((*entries)[2].text, "5bd670ce-29c8-3369-a8a1-10ce44c7259e");
  // A listing holding only the target shows that no temporary file was left beside it.
  EXPECT_EQ(directory_listing(directory_), std::vector<std::string>{"pairing.plist"});
}

TEST_F(PairingFileWrite, FourEntriesWithAltIrkLastAndTheSeedDerivesThePublicKey) {
  AltIrk alt_irk;
  // Filling every byte with 0xa5 makes the 16-byte value easy to recognise in the file.
  alt_irk.fill(0xa5);
  record_.set_alt_irk(alt_irk);
  const fs::path path = directory_ / "pairing.plist";
  ASSERT_TRUE(write(record_, path));

  const auto entries = read_pairing_file(path);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4U);
  EXPECT_EQ((*entries)[3].key, "alt_irk");
  EXPECT_EQ((*entries)[3].data, Bytes(16, 0xa5));

  // A reader given only the file gets the pair back: the 32-byte seed, not an expanded key.
  const Bytes& seed = *(*entries)[1].data;
  // The stored private key is the 32-byte seed, which is enough to rebuild the key pair.
  ASSERT_EQ(seed.size(), 32U);
  const Ed25519Seed reread{std::span<const std::uint8_t, 32>(seed.data(), 32)};
  const Ed25519PublicKey derived = ed25519_public_key(reread);
  EXPECT_EQ((*entries)[0].data, Bytes(derived.begin(), derived.end()));
}

TEST_F(PairingFileWrite, NewFileIsPrivateWhateverTheUmask) {
  const fs::path path = directory_ / "pairing.plist";
  // With umask 0 a default-mode file would come out world-readable. Getting 0600 anyway shows the
  // write sets the mode itself rather than relying on the umask.
  const mode_t previous = ::umask(0);
  const auto written = write(record_, path);
  ::umask(previous);
  ASSERT_TRUE(written);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);
}

TEST_F(PairingFileWrite, OverwritingALongerFileLeavesNoTrace) {
  const fs::path path = directory_ / "pairing.plist";
  // 20000 bytes is far longer than the record. Writing in place without truncating would leave a
  // tail of '~' after the XML.
  write_text(path, std::string(20000, '~'));
  ASSERT_TRUE(write(record_, path));
  const std::string text = read_text(path);
  EXPECT_EQ(text.find('~'), std::string::npos);
  EXPECT_TRUE(text.starts_with("<?xml"));
  EXPECT_TRUE(read_pairing_file(path));
  EXPECT_EQ(directory_listing(directory_), std::vector<std::string>{"pairing.plist"});
}

TEST_F(PairingFileWrite, RelativePathResolvesAgainstTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  // This changes the process-wide working directory, so it is restored before the ASSERT can
  // return early.
  fs::current_path(directory_);
  const auto written = write(record_, "relative.plist");
  fs::current_path(previous);
  ASSERT_TRUE(written);
  EXPECT_TRUE(read_pairing_file(directory_ / "relative.plist"));
}

TEST_F(PairingFileWrite, MissingDirectoryIsNotFoundAndCreatesNothing) {
  // The parent directory is absent. The OS error ENOENT (code 2) surfaces inside the Socket error
  // variant.
  const auto written = write(record_, directory_ / "missing" / "pairing.plist");
  ASSERT_FALSE(written);
  EXPECT_EQ(debug_text(written.error()),
            R"(Socket(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
  // A failed write leaves no temporary file behind in the existing parent.
  EXPECT_TRUE(directory_listing(directory_).empty());
}

// A write cut short after the temporary file exists: the directory holds what it held before,
// the old file whole, and neither the temporary nor a file that the write's open created.
TEST_F(PairingFileWrite, FailedWriteLeavesTheDirectoryAsItWas) {
  // arrange prepares the directory, listing is the expected directory content afterwards, and
  // content is checked only when a regular file sits at the path.
  struct Row {
    const char* name;
    std::function<void(const fs::path& directory)> arrange;
    std::vector<std::string> listing;
    std::string content = "";  // of the file at the path afterwards
  };
  const Row rows[] = {
      {"an old file",
       [](const fs::path& d) { write_text(d / "pairing.plist", "old content"); },
       {"pairing.plist"},
       "old content"},
      {"no file", [](const fs::path&) {}, {}},
      {"a dangling link",
       [](const fs::path& d) { fs::create_symlink("target", d / "pairing.plist"); },
       {"pairing.plist"}},
      // An empty file is no sign that the write made it.
      {"an empty file of the user's own",
       [](const fs::path& d) { write_text(d / "pairing.plist", ""); },
       {"pairing.plist"}},
      {"an empty file of the user's own with no permission bits",
       [](const fs::path& d) {
         write_text(d / "pairing.plist", "");
         fs::permissions(d / "pairing.plist", fs::perms::none);
       },
       {"pairing.plist"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row runs in the directory that arranged returns after applying the row's arrange. The
    // "no file" row expects an empty listing even though earlier rows created files.
    const fs::path directory = temp_.arranged(row.arrange);
    const fs::path path = directory / "pairing.plist";

    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // A 64-byte file size limit lets the temporary file be created, then makes the write fail with
    // EFBIG (code 27) once the XML passes 64 bytes.
    small.rlim_cur = 64;
    // The default action of SIGXFSZ ends the process, so it is ignored first; the write then sees
    // an error return instead.
    auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto written = write(record_, path);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(written);
    EXPECT_EQ(debug_text(written.error()),
              R"(Socket(Os { code: 27, kind: FileTooLarge, message: "File too large" }))");
    EXPECT_EQ(directory_listing(directory), row.listing);
    // symlink_status does not follow links, so the dangling-link row skips the read and only
    // regular files have their content compared.
    if (fs::is_regular_file(fs::symlink_status(path))) {
      EXPECT_EQ(read_text(path), row.content);
    }
  }
}

TEST_F(PairingFileWrite, TargetThatIsADirectoryFailsAndStays) {
  const fs::path path = directory_ / "pairing.plist";
  // With a directory at the target path, the write fails with EISDIR (code 21), and the directory
  // must survive it.
  fs::create_directory(path);
  const auto written = write(record_, path);
  ASSERT_FALSE(written);
  EXPECT_EQ(debug_text(written.error()),
            R"(Socket(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(directory_listing(directory_), std::vector<std::string>{"pairing.plist"});
}

}  // namespace
}  // namespace kestrin::remote_pairing
