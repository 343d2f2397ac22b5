// Dictionary, equality and lookup for the property-list value model.
#include "plist_helpers/value.hpp"

#include <algorithm>

namespace kestrin::plist_helpers {

// A linear search through get, so each insert costs O(n). Replacing a value leaves the key where
// it was first inserted, which keeps the insertion order stable.
void Dictionary::insert(std::string key, Value value) {
  if (Value* existing = get(key)) {
    *existing = std::move(value);
    return;
  }
  append_new(std::move(key), std::move(value));
}

// There is no duplicate check. A repeated key would be stored twice, and get would only ever find
// the first copy.
void Dictionary::append_new(std::string key, Value value) {
  entries_.push_back(DictionaryEntry{std::move(key), std::move(value)});
}

// A linear scan that returns the first key that matches exactly, or null when the key is absent.
const Value* Dictionary::get(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

Value* Dictionary::get(std::string_view key) {
  for (auto& entry : entries_) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

// Keys are unique, so equal sizes plus every key of a being found in b with an equal value means
// both hold the same key set. The cost is O(n^2).
bool operator==(const Dictionary& a, const Dictionary& b) {
  if (a.size() != b.size()) return false;
  return std::ranges::all_of(a.entries_, [&](const DictionaryEntry& entry) {
    const Value* other = b.get(entry.key);
    return other != nullptr && *other == entry.value;
  });
}

// Variant equality requires the same alternative and equal contents. Doubles use ==, so NaN never
// equals itself and 0.0 equals -0.0.
bool operator==(const Value& a, const Value& b) { return a.value_ == b.value_; }

// Null when the value is not a dictionary, and also when the key is absent.
const Value* get_by(const Value& value, std::string_view key) {
  const Dictionary* dictionary = value.as_dictionary();
  return dictionary == nullptr ? nullptr : dictionary->get(key);
}

const Value* get_by(const Dictionary& dictionary, std::string_view key) {
  return dictionary.get(key);
}

Value plist_to_value(std::string_view text) { return Value(std::string(text)); }

Value to_plist_value(const std::string& text) { return Value(text); }

}  // namespace kestrin::plist_helpers
