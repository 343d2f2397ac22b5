// The test's temporary directories: made with mkdtemp, removed whole.
#include "tests/support/temp_directory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace kestrin::test {

// The directory goes under TMPDIR when it is set and non-empty, otherwise under /tmp. mkdtemp
// replaces the XXXXXX in place, which is why it writes into pattern's buffer.
TempDirectory::TempDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrin-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Errors are swallowed so the destructor never throws.
TempDirectory::~TempDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Each call wipes and recreates the "situation" subdirectory before arrange runs, so nothing from
// an earlier arrangement remains.
std::filesystem::path TempDirectory::arranged(
    const std::function<void(const std::filesystem::path&)>& arrange) const {
  const std::filesystem::path directory = path_ / "situation";
  std::filesystem::remove_all(directory);
  std::filesystem::create_directory(directory);
  arrange(directory);
  return directory;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> directory_listing(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // The names are sorted, so listings compare the same whatever order the file system returns.
  std::ranges::sort(names);
  return names;
}

}  // namespace kestrin::test
