// plist_to_xml_bytes: the value model written through libplist's XML writer.
#include <openssl/crypto.h>
#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "plist_helpers/value.hpp"

namespace kestrin::plist_helpers {
namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

// libplist 2.2 stores every integer as 64 bits and writes it as signed unless the parser
// marked it unsigned; only a parsed node can carry a value of 2^63 or more.
plist_t large_unsigned_node(std::uint64_t value) {
  const std::string document =
      "<plist version=\"1.0\"><integer>" + std::to_string(value) + "</integer></plist>";
  plist_t node = nullptr;
  plist_from_xml(document.data(), static_cast<std::uint32_t>(document.size()), &node);
  return node;
}

// Builds libplist's tree for a value, and remembers its data nodes, whose copies of the bytes
// (a seed, in the pairing file) are wiped once the XML is written.
struct NodeBuilder {
  std::vector<plist_t>& data_nodes;

  plist_t to_node(const Value& value) const { return std::visit(*this, value.variant()); }

  plist_t operator()(const Dictionary& dictionary) const {
    plist_t node = plist_new_dict();
    for (const auto& entry : dictionary)
      plist_dict_set_item(node, entry.key.c_str(), to_node(entry.value));
    return node;
  }
  plist_t operator()(const Array& array) const {
    plist_t node = plist_new_array();
    for (const auto& item : array) plist_array_append_item(node, to_node(item));
    return node;
  }
  plist_t operator()(const std::string& text) const { return plist_new_string(text.c_str()); }
  plist_t operator()(const Integer& integer) const {
    if (const auto value = integer.as_signed())
      return plist_new_uint(static_cast<std::uint64_t>(*value));
    return large_unsigned_node(*integer.as_unsigned());
  }
  plist_t operator()(double real) const { return plist_new_real(real); }
  plist_t operator()(bool boolean) const { return plist_new_bool(boolean ? 1 : 0); }
  plist_t operator()(const Data& data) const {
    plist_t node =
        plist_new_data(reinterpret_cast<const char*>(data.bytes.data()), data.bytes.size());
    data_nodes.push_back(node);
    return node;
  }
  plist_t operator()(const Date& date) const {
    double whole = 0;
    const double fraction = std::modf(date.seconds_since_2001, &whole);
    // libplist counts 32-bit seconds from 2001; dates never occur in this system's files.
    whole = std::isfinite(whole) ? std::clamp(whole, -2147483648.0, 2147483647.0) : 0.0;
    return plist_new_date(static_cast<std::int32_t>(whole),
                          static_cast<std::int32_t>(std::isfinite(fraction) ? fraction * 1e6 : 0));
  }
  // The XML form has no uid element; libplist writes the keyed-archive form {"CF$UID": n}.
  plist_t operator()(const Uid& uid) const { return plist_new_uid(uid.value); }
};

void wipe(const char* bytes, std::size_t length) {
  if (bytes != nullptr) OPENSSL_cleanse(const_cast<char*>(bytes), length);
}

}  // namespace

std::vector<std::uint8_t> plist_to_xml_bytes(const Dictionary& dictionary) {
  std::vector<plist_t> data_nodes;
  const PlistNode root(NodeBuilder{data_nodes}(dictionary));
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  std::vector<std::uint8_t> bytes;
  if (xml != nullptr) {
    bytes.assign(xml, xml + length);
    wipe(xml, length);
    plist_to_xml_free(xml);
  }
  // libplist frees its copies without erasing them; the caller wipes the one it gets back.
  for (plist_t node : data_nodes) {
    std::uint64_t size = 0;
    const char* node_bytes = plist_get_data_ptr(node, &size);
    wipe(node_bytes, static_cast<std::size_t>(size));
  }
  return bytes;
}

}  // namespace kestrin::plist_helpers
