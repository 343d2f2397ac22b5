// Whole writes to a descriptor: everything goes out, or the error says why.
#include "src/write_all.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "src/error.hpp"

namespace kestrin {
namespace {

TEST(WriteAll, WritesEverythingOrReportsTheError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text(100'000, 'x');  // more than a pipe holds at once
  std::string read_back;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      read_back.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(write_all(fds[1], text).has_value());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(read_back, text);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const auto written = write_all(full, "line\n");
  ::close(full);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(debug_text(written.error()),
            R"(Os { code: 28, kind: StorageFull, message: "No space left on device" })");
}

}  // namespace
}  // namespace kestrin
