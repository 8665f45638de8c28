/*
 * Checks the notice text for the error codes it tells apart, with and without an answer for
 * /dev/mem, and then the line framing around a text. Only the string builders are called, so
 * nothing is written to standard error.
 */
#include "src/notice.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

namespace tarn {
namespace {

// Every form the notice takes, byte for byte.
TEST(NoWindowNotice, NamesTheMissingWindowAndWhatDiffers) {
  // Spelled out here instead of built from the constants, so a changed message fails the test.
  const std::string tail =
      "): GPIO 4 is pulled up through the kernel, and its earlier function is not restored at the "
      "stop";
  auto notice = [](const char* window, int missing, std::optional<int> dev_mem) {
    std::optional<SystemError> mem;
    // An empty dev_mem stays empty in NoWindow, which drops the second clause.
    if (dev_mem) mem = SystemError{*dev_mem};
    return no_window_notice(NoWindow{window, SystemError{missing}, mem});
  };
  EXPECT_EQ(notice("/dev/gpiomem", ENOENT, EACCES),
            "no GPIO register window (/dev/gpiomem does not exist, /dev/mem is refused" + tail);
  // EPERM must read the same as EACCES above.
  EXPECT_EQ(notice("/dev/gpiomem", ENOENT, EPERM),
            "no GPIO register window (/dev/gpiomem does not exist, /dev/mem is refused" + tail);
  EXPECT_EQ(notice("/dev/gpiomem", ENODEV, ENOENT),
            "no GPIO register window (/dev/gpiomem has no driver, /dev/mem does not exist" + tail);
  EXPECT_EQ(notice("/dev/gpiomem", ENXIO, ENXIO),
            "no GPIO register window (/dev/gpiomem has no driver, /dev/mem has no driver" + tail);
  // No second window: neither a comma nor /dev/mem may appear.
  EXPECT_EQ(notice("/dev/gpiomem0", ENOENT, std::nullopt),
            "no GPIO register window (/dev/gpiomem0 does not exist" + tail);
  EXPECT_EQ(notice("/dev/gpiomem0", ENODEV, std::nullopt),
            "no GPIO register window (/dev/gpiomem0 has no driver" + tail);
}

// The journal flag is a parameter, so both forms are checked wherever standard error goes.
TEST(NoWindowNotice, OneLineWithTheJournalsNoticePriority) {
  EXPECT_EQ(notice_line("text", false), "notice: text\n");
  EXPECT_EQ(notice_line("text", true), "<5>notice: text\n");
}

}  // namespace
}  // namespace tarn
