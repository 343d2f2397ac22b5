// brevick's readers: address texts, the PIN line and its trimming.
#include "tools/src/client_console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "src/error.hpp"

namespace kestrin::client_console {
namespace {

// Each row pairs an input with the text to_string must give back, or with nullptr when parse_ip
// must refuse it. Only bare IPv4 and IPv6 literals pass. Host names, empty text, a trailing blank,
// a three-part address, a leading-zero octet, an octet above 255, brackets and a zone suffix are
// all refused.
TEST(ParseIp, TakesAddressLiteralsOnly) {
  struct Row {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  for (const Row& row : {
           Row{"127.0.0.1", "127.0.0.1"},
           Row{"0.0.0.0", "0.0.0.0"},
           Row{"::1", "::1"},
           Row{"fe80::1:2", "fe80::1:2"},
           Row{"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
           Row{"localhost", nullptr},
           Row{"appletv.local", nullptr},
           Row{"", nullptr},
           Row{"127.0.0.1 ", nullptr},
           Row{"127.0.0", nullptr},
           Row{"127.0.0.01", nullptr},
           Row{"256.0.0.1", nullptr},
           Row{"[::1]", nullptr},
           Row{"fe80::1%lo", nullptr},
       }) {
    // All rows run inside one test, so the trace names the input behind any failure.
    SCOPED_TRACE(row.text);
    const auto ip = parse_ip(row.text);
    if (row.shown == nullptr) {
      ASSERT_FALSE(ip);
      // Every kind of refusal gives this one debug text, so a caller cannot tell the reasons
      // apart.
      EXPECT_EQ(debug_text(ip.error()), "AddrParseError(Ip)");
    } else {
      ASSERT_TRUE(ip);
      EXPECT_EQ(ip->to_string(), row.shown);
    }
  }
}

// Only the end of the text is trimmed: leading blanks and the blank inside "123 456" stay.
// No-break space, ideographic space, U+2028, vertical tab, form feed and U+0085 count as
// whitespace. Zero-width space and letters such as é do not. Text that is all whitespace, or
// empty, becomes empty.
TEST(TrimEndWhitespace, RemovesOnlyTrailingUnicodeWhitespace) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  for (const Row& row : {
           Row{"line feed", "123456\n", "123456"},
           Row{"carriage return", "123456\r\n", "123456"},
           Row{"blanks around", "  123 456 \t \n", "  123 456"},
           Row{"no-break space", "123456\u00a0", "123456"},
           Row{"ideographic space", "123456\u3000\u2028", "123456"},
           Row{"vertical tab and form feed", "1\v\f", "1"},
           Row{"next line", "1\u0085", "1"},
           Row{"zero-width space stays", "1\u200b", "1\u200b"},
           Row{"only whitespace", " \t\r\n", ""},
           Row{"empty", "", ""},
           Row{"accent stays", "12345\u00e9", "12345\u00e9"},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trim_end_whitespace(row.in), row.out);
  }
}

// Input fed through a pipe that is closed after the bytes, as a console at end of input.
class PipeInput : public ::testing::Test {
 protected:
  // Writes all the bytes in one call and then closes the write end, so the reader meets end of
  // input right after them. Nothing reads during the write, so the bytes must fit in the pipe's
  // buffer or the call blocks. The read end is kept for TearDown and also returned.
  int feed(const std::string& bytes) {
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    if (!bytes.empty() &&
        ::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "write";
    }
    ::close(fds[1]);
    // Only one read end is tracked. A test that feeds twice closes the earlier end itself before
    // feeding again.
    read_end_ = fds[0];
    return fds[0];
  }
  void TearDown() override {
    // A value of -1 marks an end the test has already closed, so it is not closed a second time.
    if (read_end_ >= 0) ::close(read_end_);
  }
  int read_end_ = -1;
};

// Only the line is taken: the rest stays in the pipe for whoever reads it next.
TEST_F(PipeInput, ReadsOneLineAndNothingAfterIt) {
  const int fd = feed("  042 137 \r\nsecond line\n");
  // The leading and inner blanks survive. The trailing blank and the CR LF are trimmed away.
  EXPECT_EQ(read_pin(fd), "  042 137");
  char rest[64] = {};
  // 12 is the length of "second line\n". All of it must still be in the pipe, so read_pin may not
  // read ahead past the line feed.
  EXPECT_EQ(::read(fd, rest, sizeof rest), 12);
  EXPECT_STREQ(rest, "second line\n");
}

// A line ends at its line feed or after kMaxLineBytes bytes, whichever comes first, and the
// descriptor is left just after what was taken, even with no line feed in a whole MiB.
TEST(ReadLine, EndsAtTheLineFeedOrTheBound) {
  // Each row gives how many leading bytes read_line must return and consume, the line feed
  // included. Example: kMax-1 sevens and then "\n" take exactly kMax bytes. kMax sevens and then
  // "\n" also take kMax bytes, and there the line feed stays unread.
  constexpr std::size_t kMax = kMaxLineBytes;
  struct Row {
    const char* name;
    std::string bytes;
    std::size_t taken;
  };
  const Row rows[] = {
      {"empty line", "\n" + std::string(10'000, '8'), 1},
      {"line of one byte less than the bound", std::string(kMax - 1, '7') + "\nsecond\n", kMax},
      {"line of the bound's length", std::string(kMax, '7') + "\nsecond\n", kMax},
      {"line longer than the bound", std::string(100'000, '7') + "\n", kMax},
      {"a MiB of zeros, no line feed", std::string(1 << 20, '\0'), kMax},
      {"end of input without a line feed", "123456", 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A regular file is used rather than a pipe because lseek on it reports exactly how far
    // read_line consumed. The file is unlinked at once, so it disappears when fd is closed.
    char path[] = "/tmp/kestrin-line-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::write(fd, row.bytes.data(), row.bytes.size()),
              static_cast<ssize_t>(row.bytes.size()));
    // The file offset must go back to 0 after the write, or read_line would start at the end.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    const auto read = read_line(fd);
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    ASSERT_TRUE(read.has_value());
    // An empty line returns just "\n". The 10000 eights behind it are neither returned nor
    // consumed.
    EXPECT_TRUE(*read == row.bytes.substr(0, row.taken));
    EXPECT_EQ(position, static_cast<off_t>(row.taken));
  }
}

TEST_F(PipeInput, EndOfInputGivesWhatWasRead) {
  // An empty input gives an empty PIN rather than an error.
  EXPECT_EQ(read_pin(feed("")), "");
  ::close(read_end_);
  // The first read end was closed just above, so letting feed overwrite read_end_ leaks nothing.
  EXPECT_EQ(read_pin(feed("123456")), "123456");
}

TEST_F(PipeInput, ClosedDescriptorReadsAsEndOfInput) {
  const int fd = feed("");
  ::close(fd);
  // fd is already closed and its number could be reused, so TearDown must not close it.
  read_end_ = -1;
  // A read on the closed descriptor is treated like end of input and yields an empty PIN.
  EXPECT_EQ(read_pin(fd), "");
}

TEST_F(PipeInput, InvalidUtf8IsInvalidData) {
  // Each string breaks UTF-8 in a different way. The last one ends inside a multi-byte sequence,
  // so an incomplete character at end of input is refused too.
  for (const std::string& bad :
       {std::string("12\xff"
                    "456\n"),
        std::string("\xc0\xaf\n"), std::string("\xed\xa0\x80\n"), std::string("12345\xe2\x82")}) {
    SCOPED_TRACE(bad);
    const auto pin = read_pin(feed(bad));
    ::close(read_end_);
    // The reset stops TearDown from closing the end twice, and lets the next feed start clean.
    read_end_ = -1;
    ASSERT_FALSE(pin);
    EXPECT_EQ(debug_text(pin.error()),
              "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
  }
}

}  // namespace
}  // namespace kestrin::client_console
