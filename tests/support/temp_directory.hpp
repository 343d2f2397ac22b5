// A fresh directory for one test's files, removed with everything in it at the end of its scope.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::test {

class TempDirectory {
 public:
  TempDirectory();  // under $TMPDIR, or /tmp
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }
  // A fresh directory for one situation, arranged as the situation says.
  [[nodiscard]] std::filesystem::path arranged(
      const std::function<void(const std::filesystem::path&)>& arrange) const;

 private:
  std::filesystem::path path_;
};

// A file's bytes as text; empty where it cannot be read.
[[nodiscard]] std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
// The names directly in `directory`, sorted.
[[nodiscard]] std::vector<std::string> directory_listing(const std::filesystem::path& directory);

}  // namespace kestrin::test
