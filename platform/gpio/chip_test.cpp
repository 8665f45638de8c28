/*
 * Runs the chip search against a temporary tree whose plain files stand for device nodes, each
 * file's text serving as the chip label. The open log records which paths the search tried, so the
 * tests can check where it stopped as well as what it returned.
 */
#include "platform/gpio/chip.hpp"

#include <gtest/gtest.h>

#include "platform/gpio/testing/fixture.hpp"

namespace tarn {
namespace {

using testing::OpenLog;
using testing::TempTree;

std::string chip(int number) { return "/dev/gpiochip" + std::to_string(number); }

TEST(FindChip, KeepsTheFirstHeaderChipAndClosesTheRest) {
  TempTree tree;
  // A Pi 5 before its chips were renumbered: the SoC's own chips come first.
  for (int n = 0; n < 4; ++n) tree.write(chip(n), "gpio-brcmstb@107d508500");
  tree.write(chip(4), "pinctrl-rp1");
  tree.write(chip(5), "pinctrl-bcm2711");
  auto log = std::make_shared<OpenLog>();
  auto found = find_chip(testing::fixture_system(tree, log));
  ASSERT_TRUE(found.has_value()) << found.error().diagnostic();
  EXPECT_EQ(testing::label_from_file(found->get()), "pinctrl-rp1");
  // Chips 0 to 4 are opened; chip 5 also carries a header label, but the search has already
  // returned.
  EXPECT_EQ(log->opened.size(), 5u);
  EXPECT_EQ(testing::references_into(tree.root()).size(), 1u) << "only the kept chip stays open";
}

TEST(FindChip, LabelsMatchExactly) {
  EXPECT_TRUE(is_header_chip("pinctrl-bcm2835"));
  EXPECT_TRUE(is_header_chip("pinctrl-bcm2711"));
  EXPECT_TRUE(is_header_chip("pinctrl-rp1"));
  // The trailing space matters: labels are compared whole, with no trimming or prefix match.
  EXPECT_FALSE(is_header_chip("pinctrl-rp1 "));
  EXPECT_FALSE(is_header_chip("raspberrypi-exp-gpio"));
  EXPECT_FALSE(is_header_chip(""));
}

TEST(FindChip, RefusedChipNamesItsPath) {
  TempTree tree;
  tree.write(chip(0), "raspberrypi-exp-gpio");
  tree.write(chip(1), "pinctrl-bcm2711");
  auto log = std::make_shared<OpenLog>();
  // Chip 0 opens and is passed over, so the refusal comes from the second step and the error must
  // carry that path, not the first.
  log->refused = {tree.path(chip(1))};
  auto found = find_chip(testing::fixture_system(tree, log));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().diagnostic(), "PermissionDenied(\"" + tree.path(chip(1)) + "\")");
}

TEST(FindChip, MissingNodeEndsTheSearch) {
  TempTree tree;
  tree.write(chip(0), "raspberrypi-exp-gpio");
  tree.write(chip(2), "pinctrl-bcm2711");  // past the gap: never reached
  auto log = std::make_shared<OpenLog>();
  auto found = find_chip(testing::fixture_system(tree, log));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().diagnostic(),
            "Io(ENOENT, os error 2, NotFound: No such file or directory)");
  // The log holds attempts, so the missing chip 1 is listed although its open failed; chip 2 is
  // absent because the search never got there.
  EXPECT_EQ(log->opened, (std::vector<std::string>{tree.path(chip(0)), tree.path(chip(1))}));
}

TEST(FindChip, NoHeaderChipUpTo255) {
  TempTree tree;
  // Writes 257 nodes, one more than the search may visit, so the end comes from MAX_CHIP_NUMBER
  // and not from a missing file.
  for (int n = 0; n <= 256; ++n) tree.write(chip(n), "gpio-mockup-A");
  auto log = std::make_shared<OpenLog>();
  auto found = find_chip(testing::fixture_system(tree, log));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, GpioError::Kind::Io);
  EXPECT_EQ(found.error().error, SystemError{ENOENT});
  EXPECT_EQ(log->opened.size(), 256u);
  EXPECT_EQ(log->opened.back(), tree.path(chip(255)));
  EXPECT_TRUE(testing::references_into(tree.root()).empty());
}

TEST(FindChip, NodeThatIsNotAChipEndsTheSearch) {
  TempTree tree;
  tree.write(chip(0), "pinctrl-bcm2711");
  System system = testing::fixture_system(tree);
  // The file's text would match through the fixture's label reader; with the ioctl the label
  // cannot be read, and that error must come back instead of a move to the next number.
  system.chip_label = read_chip_label;  // the real ioctl, on a plain file
  auto found = find_chip(system);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, GpioError::Kind::Io);
  EXPECT_EQ(found.error().error, SystemError{ENOTTY});
}

}  // namespace
}  // namespace tarn
