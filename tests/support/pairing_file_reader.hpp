// Reads a written pairing file back through libplist, independently of the code that wrote it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::test {

// One top-level entry: its text when a string, its bytes when data, neither otherwise.
struct PairingFileEntry {
  std::string key;
  std::optional<std::string> text;
  std::optional<std::vector<std::uint8_t>> data;
};

// The document's top-level dictionary in document order; none when the file holds no property
// list with a dictionary at the top.
[[nodiscard]] std::optional<std::vector<PairingFileEntry>> read_pairing_file(
    const std::filesystem::path& path);

// The first entry named `key`: its text, or its bytes; none when absent or of another kind.
[[nodiscard]] std::optional<std::string> entry_text(const std::vector<PairingFileEntry>& entries,
                                                    std::string_view key);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> entry_data(
    const std::vector<PairingFileEntry>& entries, std::string_view key);

}  // namespace kestrin::test
