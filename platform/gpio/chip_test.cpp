#include "platform/gpio/chip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/gpio/testing/fixture.hpp"

namespace tarn {
namespace {

using testing::OpenLog;
using testing::TempTree;

std::string chip(unsigned number) { return "/dev/gpiochip" + std::to_string(number); }

// A chip of a layout: its node's label, and the controller it belongs to
// (its device below /sys/devices, that device's driver).
struct Chip {
  unsigned number;
  std::string label;
  std::string parent;
  std::string driver;
  bool refused = false;  // only root may open it
};

// What the search gives: the chip it opened and kept, or its error.
struct Want {
  enum class What { Found, Refused, NotFound } what;
  unsigned number = 0;  // Found, Refused: that chip
};
constexpr Want found(unsigned number) { return {Want::What::Found, number}; }
constexpr Want refused(unsigned number) { return {Want::What::Refused, number}; }
constexpr Want NOT_FOUND{Want::What::NotFound};

struct Layout {
  std::string name;
  std::vector<Chip> chips;
  Want want;
  std::vector<unsigned> opened;  // the chips opened, in order
  bool sysfs = true;             // false: no /sys/bus/gpio/devices at all
};

// Controllers as the kernels name them: their device, driver and chip label.
const std::string SOC_GPIO = "platform/soc/7e200000.gpio";
const std::string EXPANDER = "platform/soc/soc:firmware/soc:firmware:gpio";
const std::string BRCMSTB = "platform/axi/107d508500.gpio";
const std::string RP1 =
    "platform/axi/1000120000.pcie/pci0000:00/0000:00:00.0/0000:01:00.0/"
    "1f000d0000.gpio";
Chip bcm2835(unsigned n) { return {n, "pinctrl-bcm2835", SOC_GPIO, "pinctrl-bcm2835"}; }
Chip bcm2711(unsigned n) { return {n, "pinctrl-bcm2711", SOC_GPIO, "pinctrl-bcm2835"}; }
Chip expander(unsigned n) {
  return {n, "raspberrypi-exp-gpio", EXPANDER, "raspberrypi-exp-gpio", true};
}
// The BCM2712's own banks: gpio-brcmstb, root only (no udev rule of the
// Raspberry Pi's or ours gives them the gpio group before ours runs).
Chip brcmstb(unsigned n) { return {n, "gpio-brcmstb@107d508500", BRCMSTB, "brcmstb-gpio", true}; }
Chip rp1(unsigned n) { return {n, "pinctrl-rp1", RP1, "pinctrl-rp1"}; }
// Our emulated guests' stand-ins: gpio-sim devices, driver gpio-sim.
Chip sim(unsigned n, std::string label, bool refused = false) {
  return {n, std::move(label), "platform/gpio-sim." + std::to_string(n), "gpio-sim", refused};
}

std::vector<Chip> with(std::vector<Chip> chips, std::initializer_list<Chip> more) {
  chips.insert(chips.end(), more);
  return chips;
}
std::vector<Chip> banks(unsigned first) {
  return {brcmstb(first), brcmstb(first + 1), brcmstb(first + 2), brcmstb(first + 3)};
}

// The layouts kernels have made (the chip numbers of the Pi 5 most of
// all) and what our stand-ins make, gaps, refusals and misses included.
// The header is found among the chips that exist, and only chips that may
// be the header are opened.
TEST(FindChip, Layouts) {
  const Layout layouts[] = {
      {"Pi 1-4: gpiochip0 only", {bcm2835(0)}, found(0), {0}},
      {"Pi 3 B: the firmware's expander, root only, after the header",
       {bcm2835(0), expander(1)},
       found(0),
       {0}},
      {"Pi 4 B: pinctrl-bcm2711 by the pinctrl-bcm2835 driver",
       {bcm2711(0), expander(1)},
       found(0),
       {0}},
      {"Pi 5, kernels up to 6.6.44: gpiochip4 above four root-only SoC banks",
       with(banks(0), {rp1(4)}),
       found(4),
       {4}},
      {"Pi 5, 6.6.45 on: the header at gpiochip0, the SoC banks at 10-13",
       with({rp1(0)}, {brcmstb(10), brcmstb(11), brcmstb(12), brcmstb(13)}),
       found(0),
       {0}},
      {"Pi 5, 6.12.96 on: gpiochip11-15, no gpiochip0, the header first",
       with({rp1(11)}, {brcmstb(12), brcmstb(13), brcmstb(14), brcmstb(15)}),
       found(11),
       {11}},
      {"Pi 5, 6.12.96 on: gpiochip11-15, no gpiochip0, the header last",
       with(banks(11), {rp1(15)}),
       found(15),
       {15}},
      {"gaps in the numbering",
       {expander(1), {3, "other", "platform/other", "gpio-other"}, bcm2835(7)},
       found(7),
       {7}},
      {"numbers above 255",
       {expander(2), {10, "x", "platform/x", "gpio-x"}, bcm2711(300)},
       found(300),
       {300}},
      {"the header refused",
       {{0, "pinctrl-bcm2835", SOC_GPIO, "pinctrl-bcm2835", true}, expander(1)},
       refused(0),
       {0}},
      {"a header driver's chip whose label is no header's",
       {{0, "gpio-other", SOC_GPIO, "pinctrl-bcm2835"},
        {1, "pinctrl-bcm2835", "platform/x", "gpio-x"}},
       NOT_FOUND,
       {0}},
      {"no header driver and no header label: every chip is asked",
       {{0, "gpio-mockup-A", "platform/gpio-mockup.0", "gpio-mockup"},
        {1, "gpio-mockup-B", "platform/gpio-mockup.1", "gpio-mockup"}},
       NOT_FOUND,
       {0, 1}},
      {"no chip at all", {}, NOT_FOUND, {}},
      {"gpio-sim: the label decides, behind a decoy",
       {sim(0, "decoy-expander"), sim(1, "pinctrl-bcm2835")},
       found(1),
       {0, 1}},
      {"gpio-sim: a refused decoy does not end the search",
       {sim(0, "decoy-expander", true), sim(1, "pinctrl-rp1")},
       found(1),
       {0, 1}},
      {"gpio-sim: numeric order, 9 before 10 before 256",
       {sim(256, "pinctrl-bcm2711"), sim(10, "pinctrl-rp1"), sim(9, "pinctrl-bcm2835")},
       found(9),
       {9}},
      {"gpio-sim: refused, and no header otherwise: the refusal",
       {sim(0, "decoy-expander"), sim(1, "pinctrl-bcm2835", true), sim(2, "decoy")},
       refused(1),
       {0, 1, 2}},
      {"no sysfs: the /dev nodes, by label",
       {{0, "raspberrypi-exp-gpio", "", ""}, {2, "pinctrl-bcm2711", "", ""}},
       found(2),
       {0, 2},
       false},
      {"no sysfs and no node", {}, NOT_FOUND, {}, false},
  };
  // One row: an ASSERT ends only its own row.
  auto check = [](const Layout& layout) {
    TempTree tree;
    auto log = std::make_shared<OpenLog>();
    if (layout.sysfs) std::filesystem::create_directories(tree.path("/sys/bus/gpio/devices"));
    tree.write("/dev/gpiomem", "");  // other nodes are no chips
    for (const Chip& c : layout.chips) {
      tree.write(chip(c.number), c.label);
      if (layout.sysfs) testing::sysfs_chip(tree, c.number, c.parent, c.driver);
      if (c.refused) log->refused.insert(tree.path(chip(c.number)));
    }

    auto got = find_chip(testing::fixture_system(tree, log));

    std::vector<unsigned> opened;
    for (const std::string& path : log->opened) {
      std::string prefix = tree.path("/dev/gpiochip");
      if (path.starts_with(prefix)) opened.push_back(std::stoul(path.substr(prefix.size())));
    }
    EXPECT_EQ(opened, layout.opened);
    switch (layout.want.what) {
      case Want::What::Found: {
        ASSERT_TRUE(got.has_value()) << got.error().diagnostic();
        auto label = testing::label_from_file(got->get());
        const Chip* want = nullptr;
        for (const Chip& c : layout.chips)
          if (c.number == layout.want.number) want = &c;
        ASSERT_NE(want, nullptr);
        EXPECT_EQ(label, want->label);
        EXPECT_EQ(testing::references_into(tree.root()).size(), 1u) << "only the kept chip is open";
        break;
      }
      case Want::What::Refused:
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().diagnostic(),
                  "PermissionDenied(\"" + tree.path(chip(layout.want.number)) + "\")");
        break;
      case Want::What::NotFound:
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().diagnostic(),
                  "Io(ENOENT, os error 2, NotFound: No such file or directory)");
        break;
    }
    if (layout.want.what != Want::What::Found) {
      EXPECT_EQ(testing::references_into(tree.root()), std::vector<std::string>{});
    }
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    check(layout);
  }
}

TEST(FindChip, ExistingChipsAndTheirDrivers) {
  TempTree tree;
  for (const Chip& c : {rp1(11), brcmstb(12), sim(300, "x"), Chip{4, "", "platform/nodriver", ""}})
    testing::sysfs_chip(tree, c.number, c.parent, c.driver);
  // Entries the kernel does not make, and so no chips.
  tree.link("/sys/bus/gpio/devices/gpiochip01", "../../../devices/platform/x/gpiochip1");
  tree.link("/sys/bus/gpio/devices/gpiochip", "../../../devices/platform/x/gpiochip");
  tree.link("/sys/bus/gpio/devices/gpiochip4294967296", "../../../devices/platform/x/gpiochip");
  EXPECT_EQ(existing_chips(testing::fixture_system(tree)),
            (std::vector<ChipEntry>{{4, false}, {11, true}, {12, false}, {300, false}}));
}

TEST(FindChip, LabelsAndDriversMatchExactly) {
  EXPECT_TRUE(is_header_chip("pinctrl-bcm2835"));
  EXPECT_TRUE(is_header_chip("pinctrl-bcm2711"));
  EXPECT_TRUE(is_header_chip("pinctrl-rp1"));
  EXPECT_FALSE(is_header_chip("pinctrl-rp1 "));
  EXPECT_FALSE(is_header_chip("raspberrypi-exp-gpio"));
  EXPECT_FALSE(is_header_chip(""));
  EXPECT_TRUE(is_header_driver("pinctrl-bcm2835"));
  EXPECT_TRUE(is_header_driver("pinctrl-rp1"));
  EXPECT_FALSE(is_header_driver("pinctrl-bcm2711")) << "a label, not a driver";
  EXPECT_FALSE(is_header_driver("gpio-sim"));
  EXPECT_FALSE(is_header_driver(""));
}

// A node that is no GPIO chip answers the label ioctl with ENOTTY: with no
// header found, that is the error, not ENOENT.
TEST(FindChip, NodeThatIsNotAChipIsTheError) {
  TempTree tree;
  tree.write(chip(0), "pinctrl-bcm2711");
  testing::sysfs_chip(tree, 0, SOC_GPIO, "pinctrl-bcm2835");
  System system = testing::fixture_system(tree);
  system.chip_label = read_chip_label;  // the real ioctl, on a plain file
  auto found = find_chip(system);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, GpioError::Kind::Io);
  EXPECT_EQ(found.error().error, SystemError{ENOTTY});
  EXPECT_EQ(testing::references_into(tree.root()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarn
