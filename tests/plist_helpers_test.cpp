// Property-list helpers: the XML document writer and the debug form.
#include <gtest/gtest.h>

#include <string>

#include "plist_helpers/value.hpp"

namespace kestrin::plist_helpers {
namespace {

// Copies the writer's bytes one for one into a std::string, so a mismatch prints as readable XML
// text.
std::string xml_text(const Dictionary& dictionary) {
  const std::vector<std::uint8_t> bytes = plist_to_xml_bytes(dictionary);
  return std::string(bytes.begin(), bytes.end());
}

// The declaration, doctype and opening plist tag that every written document starts with; each
// expected text below appends only the body and the closing tag.
constexpr std::string_view kXmlHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// An empty dictionary collapses to a self-closing tag right after the header, with no tab before
// it.
TEST(PlistToXml, EmptyDictionary) {
  EXPECT_EQ(xml_text(Dictionary{}), std::string(kXmlHeader) + "<dict/>\n</plist>\n");
}

// Keys come out in insertion order, not sorted, or identifier would come first. Data is base64 on
// its own tab-indented line: three bytes 1, 2, 3 fill one four-character group, AQID, while two
// bytes 4, 5 leave the group short, so it ends in one pad, BAU=. In strings, < and & become
// entities.
TEST(PlistToXml, EntriesKeepInsertionOrder) {
  Dictionary d;
  d.insert("public_key", Value(Data{{1, 2, 3}}));
  d.insert("private_key", Value(Data{{4, 5}}));
  d.insert("identifier", Value("A<B&C"));
  EXPECT_EQ(xml_text(d), std::string(kXmlHeader) +
                             "<dict>\n"
                             "\t<key>public_key</key>\n"
                             "\t<data>\n\tAQID\n\t</data>\n"
                             "\t<key>private_key</key>\n"
                             "\t<data>\n\tBAU=\n\t</data>\n"
                             "\t<key>identifier</key>\n"
                             "\t<string>A&lt;B&amp;C</string>\n"
                             "</dict>\n"
                             "</plist>\n");
}

// An integer made from an unsigned value prints unsigned: UINT64_MAX is 18446744073709551615, not
// -1, and 2^63 is 9223372036854775808. Each nested container adds one tab, and an empty array
// collapses as an empty dictionary does.
TEST(PlistToXml, OtherKinds) {
  Dictionary inner;
  inner.insert("n", Value(-5));
  Dictionary d;
  d.insert("big", Value(Integer::from_unsigned(UINT64_MAX)));
  d.insert("top", Value(Integer::from_unsigned(std::uint64_t{1} << 63)));
  d.insert("list", Value(Array{Value(true), Value(2.5), Value(inner)}));
  d.insert("empty", Value(Array{}));
  EXPECT_EQ(xml_text(d), std::string(kXmlHeader) +
                             "<dict>\n"
                             "\t<key>big</key>\n"
                             "\t<integer>18446744073709551615</integer>\n"
                             "\t<key>top</key>\n"
                             "\t<integer>9223372036854775808</integer>\n"
                             "\t<key>list</key>\n"
                             "\t<array>\n"
                             "\t\t<true/>\n"
                             "\t\t<real>2.5</real>\n"
                             "\t\t<dict>\n"
                             "\t\t\t<key>n</key>\n"
                             "\t\t\t<integer>-5</integer>\n"
                             "\t\t</dict>\n"
                             "\t</array>\n"
                             "\t<key>empty</key>\n"
                             "\t<array/>\n"
                             "</dict>\n"
                             "</plist>\n");
}

// The debug form wraps each value in its kind's name and indents four spaces per level. It puts a
// comma after every element, the last included, and keeps insertion order, so z comes before a. It
// writes 1.0 with its fraction, escapes quotes and line feeds in strings and lists data bytes in
// decimal.
TEST(DebugPretty, EveryKindAndNesting) {
  Dictionary request;
  request.insert("z", Value(Integer::from_unsigned(UINT64_MAX)));
  request.insert("a", Value(Array{Value(-1), Value(1.0), Value(false), Value(Array{})}));
  Dictionary d;
  d.insert("request", Value(request));
  d.insert("name", Value("say \"hi\"\n"));
  d.insert("bytes", Value(Data{{0, 255}}));
  d.insert("empty", Value(Dictionary{}));
  d.insert("uid", Value(Uid{3}));
  EXPECT_EQ(debug_pretty(Value(d)),
            "Dictionary({\n"
            "    \"request\": Dictionary({\n"
            "        \"z\": Integer(18446744073709551615),\n"
            "        \"a\": Array([\n"
            "            Integer(-1),\n"
            "            Real(1.0),\n"
            "            Boolean(false),\n"
            "            Array([]),\n"
            "        ]),\n"
            "    }),\n"
            "    \"name\": String(\"say \\\"hi\\\"\\n\"),\n"
            "    \"bytes\": Data([0, 255]),\n"
            "    \"empty\": Dictionary({}),\n"
            "    \"uid\": Uid(3),\n"
            "})");
}

}  // namespace
}  // namespace kestrin::plist_helpers
