/*
 * Checks which device file open_window settles on and which error it reports, using sparse files
 * in a temporary tree as device nodes. The mapping is shared, so a value written through the
 * window can be read back with tree.word, which proves both the file and the offset. An OpenLog
 * supplies refusals and records the paths tried.
 */
#include "platform/gpio/window.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/gpio/testing/fixture.hpp"

namespace tarn {
namespace {

using testing::OpenLog;
using testing::TempTree;

bool opened(const OpenLog& log, const std::string& path) {
  return std::find(log.opened.begin(), log.opened.end(), path) != log.opened.end();
}

TEST(OpenWindow, GpiomemFirst) {
  TempTree tree;
  tree.make_window("/dev/gpiomem", 4096);
  // Large enough for the fallback to succeed too (0x3F200000 + 4096), so the write found in
  // /dev/gpiomem is what shows the preference.
  tree.make_window("/dev/mem", 0x3F201000);
  auto window = open_window(testing::fixture_system(tree), SocFamily::Bcm2837);
  ASSERT_TRUE(window.has_value()) << window.error().diagnostic();
  EXPECT_EQ(window->size(), 4096u);
  window->write(0x94, 0xABCD);
  EXPECT_EQ(tree.word("/dev/gpiomem", 0x94), 0xABCDu);
}

TEST(OpenWindow, FallsBackToDevMemAtTheSocsGpioBlock) {
  const std::pair<SocFamily, std::uint64_t> blocks[] = {{SocFamily::Bcm2835, 0x20200000},
                                                        {SocFamily::Bcm2837, 0x3F200000},
                                                        {SocFamily::Bcm2711, 0xFE200000}};
  for (auto [family, block] : blocks) {
    TempTree tree;
    // With no /dev/gpiomem in the tree the first open fails. The file has to reach the end of the
    // mapped page, because touching a page wholly past the end of a file raises SIGBUS.
    tree.make_window("/dev/mem", block + 4096);  // sparse
    auto window = open_window(testing::fixture_system(tree), family);
    ASSERT_TRUE(window.has_value()) << window.error().diagnostic();
    window->write(0, 0x1234);
    EXPECT_EQ(tree.word("/dev/mem", block), 0x1234u);
  }
}

TEST(OpenWindow, RefusalNamesThePath) {
  TempTree tree;
  tree.make_window("/dev/gpiomem", 4096);
  auto log = std::make_shared<OpenLog>();
  // Both are refused, and the error must name /dev/gpiomem although /dev/mem was tried last.
  log->refused = {tree.path("/dev/gpiomem"), tree.path("/dev/mem")};
  auto window = open_window(testing::fixture_system(tree, log), SocFamily::Bcm2711);
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error().diagnostic(), "PermissionDenied(\"" + tree.path("/dev/gpiomem") + "\")");

  log->refused = {tree.path("/dev/mem")};
  // A missing node gives ENOENT rather than a refusal, so this time the error of /dev/mem is the
  // one returned.
  std::filesystem::remove(tree.path("/dev/gpiomem"));
  window = open_window(testing::fixture_system(tree, log), SocFamily::Bcm2711);
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error().diagnostic(), "PermissionDenied(\"" + tree.path("/dev/mem") + "\")");
}

TEST(OpenWindow, Bcm2712MapsTheWholeRp1WindowWithoutFallback) {
  TempTree tree;
  tree.make_window("/dev/mem", 4096);
  auto log = std::make_shared<OpenLog>();
  auto missing = open_window(testing::fixture_system(tree, log), SocFamily::Bcm2712);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, GpioError::Kind::Io);
  EXPECT_EQ(missing.error().error, SystemError{ENOENT});
  // The log takes a path before the open is attempted, so its absence means /dev/mem was never
  // tried.
  EXPECT_FALSE(opened(*log, tree.path("/dev/mem")));

  tree.make_window("/dev/gpiomem0", rp1::WINDOW_SIZE);
  auto window = open_window(testing::fixture_system(tree), SocFamily::Bcm2712);
  ASSERT_TRUE(window.has_value()) << window.error().diagnostic();
  EXPECT_EQ(window->size(), rp1::WINDOW_SIZE);
  window->write(rp1::pad_register(4), 0x48);
  // Byte 0x20014 lies far beyond the first 4 KiB, so this also shows that more than a BCM-sized
  // window is mapped.
  EXPECT_EQ(tree.word("/dev/gpiomem0", 0x20014), 0x48u);
}

}  // namespace
}  // namespace tarn
