// The tests' pairing-file reader over libplist.
#include "tests/support/pairing_file_reader.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kestrin::test {
namespace {

// Linear search with a projection onto each entry's key, so with duplicate keys the earliest one
// in document order wins; null when no entry has that key.
const PairingFileEntry* find_entry(const std::vector<PairingFileEntry>& entries,
                                   std::string_view key) {
  const auto it = std::ranges::find(entries, key, &PairingFileEntry::key);
  return it == entries.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::vector<PairingFileEntry>> read_pairing_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty text, not as an error; only the root check below
  // decides whether the result is none.
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  // Both a failed parse, which leaves root null, and a top-level value that is not a dictionary
  // give none; only the second has a tree to free.
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
    if (root != nullptr) plist_free(root);
    return std::nullopt;
  }
  std::vector<PairingFileEntry> entries;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(root, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, iter, &key, &value);
    // A null key from the iterator marks the end of the dictionary.
    if (key == nullptr) break;
    PairingFileEntry entry{key, std::nullopt, std::nullopt};
    std::free(key);
    // Integers, arrays, nested dictionaries and other kinds still get an entry with both fields
    // empty, so every key keeps its place in document order.
    if (plist_get_node_type(value) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(value, &text);
      entry.text = text;
      std::free(text);
    } else if (plist_get_node_type(value) == PLIST_DATA) {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(value, &bytes, &length);
      // The buffer from libplist is copied before it is freed; a length of zero gives an empty
      // vector, which is still present data.
      entry.data = std::vector<std::uint8_t>(bytes, bytes + length);
      std::free(bytes);
    }
    entries.push_back(std::move(entry));
  }
  std::free(iter);
  plist_free(root);
  return entries;
}

std::optional<std::string> entry_text(const std::vector<PairingFileEntry>& entries,
                                      std::string_view key) {
  const PairingFileEntry* entry = find_entry(entries, key);
  // An entry that exists but is of the other kind yields its empty field, the same as an absent
  // key.
  return entry != nullptr ? entry->text : std::nullopt;
}

std::optional<std::vector<std::uint8_t>> entry_data(const std::vector<PairingFileEntry>& entries,
                                                    std::string_view key) {
  const PairingFileEntry* entry = find_entry(entries, key);
  return entry != nullptr ? entry->data : std::nullopt;
}

}  // namespace kestrin::test
