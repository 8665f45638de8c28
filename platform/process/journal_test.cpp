/*
 * Checks that a device:inode pair is parsed strictly, that standard error counts as the journal
 * only when fstat on descriptor 2 gives the same pair, and that a prefix goes before each line of
 * a text. The second test passes its values through the process environment, so no other thread
 * may use that meanwhile.
 */
#include "platform/process/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace tarn {
namespace {

TEST(JournalStream, Parsing) {
  struct Case {
    const char* value;
    std::optional<StreamIdentity> expected;
  };
  // The largest 64-bit value, 18446744073709551615, is accepted in both halves; one more must be
  // rejected, not wrapped to 0.
  const Case cases[] = {
      {"8:12345", StreamIdentity{8, 12345}},
      {"0:1", StreamIdentity{0, 1}},
      {"18446744073709551615:18446744073709551615",
       StreamIdentity{~std::uint64_t{0}, ~std::uint64_t{0}}},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
      {"8:", std::nullopt},
      {":12345", std::nullopt},
      {"8", std::nullopt},
      {"8:12345:1", std::nullopt},
      {"8:12345 ", std::nullopt},
      {" 8:12345", std::nullopt},
      {"-8:12345", std::nullopt},
      {"+8:12345", std::nullopt},
      {"0x8:12345", std::nullopt},
      {"8:abc", std::nullopt},
      {"18446744073709551616:1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_journal_stream(c.value);
    std::string shown = c.value ? c.value : "(unset)";
    // A mismatch ends the test here, so the reads below find a value in both optionals.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << shown;
    if (!parsed) continue;
    EXPECT_EQ(parsed->device, c.expected->device) << shown;
    EXPECT_EQ(parsed->inode, c.expected->inode) << shown;
  }
}

// Only the descriptor's own identity counts: a value inherited from a
// parent service names some other stream.
TEST(JournalStream, NamesStandardErrorOnlyWhenDeviceAndInodeMatch) {
  struct stat err {};
  ASSERT_EQ(fstat(2, &err), 0);
  auto with = [](const std::string& value) {
    setenv(JOURNAL_STREAM_ENV, value.c_str(), 1);
    bool result = stderr_is_journal();
    unsetenv(JOURNAL_STREAM_ENV);
    return result;
  };
  std::string dev = std::to_string(err.st_dev);
  std::string ino = std::to_string(err.st_ino);
  EXPECT_TRUE(with(dev + ":" + ino));
  EXPECT_FALSE(with(dev + ":" + std::to_string(err.st_ino + 1)));
  EXPECT_FALSE(with(std::to_string(err.st_dev + 1) + ":" + ino));
  EXPECT_FALSE(with(ino + ":" + dev));
  EXPECT_FALSE(with(""));
  // The last call of `with` removed the variable, so this covers unset as opposed to empty.
  EXPECT_FALSE(stderr_is_journal());
}

TEST(JournalStream, PrefixLines) {
  EXPECT_EQ(prefix_lines("a\nbc\n", "<3>"), "<3>a\n<3>bc\n");
  // An empty line still gets its prefix; an unended last line gains no newline.
  EXPECT_EQ(prefix_lines("a\n\nb", "<3>"), "<3>a\n<3>\n<3>b");
  EXPECT_EQ(prefix_lines("", "<3>"), "");
}

}  // namespace
}  // namespace tarn
