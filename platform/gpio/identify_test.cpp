/*
 * Checks board identification in two ways: through identify_board on a temporary tree of system
 * files, and directly on the parsers that take a revision code or a cpuinfo text. The first test
 * is a table whose rows say which files to write and which family must come out. Each row gets its
 * own tree, so no files carry over from the row before. Rows that expect nullopt cover machines
 * and codes that must be refused.
 */
#include "platform/gpio/identify.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/gpio/testing/fixture.hpp"

namespace tarn {
namespace {

using namespace std::string_literals;
using testing::TempTree;

constexpr const char* SYS_DT = "/sys/firmware/devicetree/base";
// The lookup gets here when the sysfs path has no usable file; one row writes its files here to
// exercise that fallback.
constexpr const char* PROC_DT = "/proc/device-tree";

// The lines in front make the parser step over other keys and a blank line, which has no colon,
// before it reaches extra.
std::string cpuinfo_with(const std::string& extra) {
  return "processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nBogoMIPS\t: 38.40\n\n" + extra;
}

const std::string X86_CPUINFO =
    "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n"
    "model name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\nstepping\t: 10\nmicrocode\t: 0xf4\n";

// One machine as its files describe it. A nullopt in compatible, dt_revision or cpuinfo leaves
// that file out of the tree; a nullopt in expected means that identification must give no answer.
struct Board {
  const char* name;
  std::optional<std::string> compatible;
  std::optional<std::uint32_t> dt_revision;
  std::optional<std::string> cpuinfo;
  std::optional<SocFamily> expected;
  // Kept last so that the positional initialisers below can leave it out.
  const char* dt_base = SYS_DT;
};

// Built from a list of characters, so zero bytes are kept and the length is four, the one size
// dt_revision_family accepts: 0x0002 becomes 00 00 00 02.
std::string big_endian(std::uint32_t code) {
  return {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
          static_cast<char>(code >> 8), static_cast<char>(code)};
}

TEST(IdentifyBoard, FromWhatTheSystemReports) {
  // The s suffix keeps the NULs inside the compatible lists; as C strings they would end at the
  // first one and lose the SoC entry. An entry starting with a digit from 0 to 7 could not follow
  // \0 directly, as the digit would join the octal escape.
  const Board boards[] = {
      {"Pi 1 B, 32-bit kernel without a device tree", std::nullopt, std::nullopt,
       cpuinfo_with("Hardware\t: BCM2708\nRevision\t: 000e\nSerial\t\t: 00000000a1b2c3d4\n"),
       SocFamily::Bcm2835},
      {"Pi 1 B, old-style code in the device tree", "raspberrypi,model-b\0brcm,bcm2835\0"s, 0x0002,
       std::nullopt, SocFamily::Bcm2835},
      {"Zero W", "raspberrypi,model-zero-w\0brcm,bcm2835\0"s, 0x9000c1, std::nullopt,
       SocFamily::Bcm2835},
      {"2B v1.1", "raspberrypi,2-model-b\0brcm,bcm2836\0"s, 0xa01041, std::nullopt,
       SocFamily::Bcm2836},
      {"2B v1.2 on a BCM2837 device tree", "raspberrypi,2-model-b-rev2\0brcm,bcm2837\0"s, 0xa22042,
       std::nullopt, SocFamily::Bcm2837},
      {"2B v1.2 on an old BCM2836 device tree", "raspberrypi,2-model-b\0brcm,bcm2836\0"s, 0xa22042,
       std::nullopt, SocFamily::Bcm2836},
      {"3B+ under /proc/device-tree", "raspberrypi,3-model-b-plus\0brcm,bcm2837\0"s, 0xa020d3,
       std::nullopt, SocFamily::Bcm2837, PROC_DT},
      {"Zero 2 W", "raspberrypi,model-zero-2-w\0brcm,bcm2837\0"s, 0x902120, std::nullopt,
       SocFamily::Bcm2837},
      {"4B", "raspberrypi,4-model-b\0brcm,bcm2711\0"s, 0xc03111, std::nullopt, SocFamily::Bcm2711},
      {"early Pi 4 device tree", "raspberrypi,4-model-b\0brcm,bcm2838\0"s, 0xc03111, std::nullopt,
       SocFamily::Bcm2711},
      {"400", "raspberrypi,400\0brcm,bcm2711\0"s, 0xc03130, std::nullopt, SocFamily::Bcm2711},
      {"5", "raspberrypi,5-model-b\0brcm,bcm2712\0"s, 0xd04170, std::nullopt, SocFamily::Bcm2712},
      {"CM5", "raspberrypi,5-compute-module\0brcm,bcm2712\0"s, 0xd04180, std::nullopt,
       SocFamily::Bcm2712},
      {"mainline arm64: compatible only, cpuinfo without Revision",
       "raspberrypi,3-model-b\0brcm,bcm2837\0"s, std::nullopt,
       cpuinfo_with("CPU implementer\t: 0x41\n"), SocFamily::Bcm2837},
      {"board entry without SoC entry: the revision decides", "raspberrypi,5-model-b\0"s, 0xd04170,
       std::nullopt, SocFamily::Bcm2712},
      {"warranty bit in cpuinfo", std::nullopt, std::nullopt,
       cpuinfo_with("Hardware\t: BCM2835\nRevision\t: 2a02082\n"), SocFamily::Bcm2837},
      {"overvoltage bit on an old-style code", std::nullopt, std::nullopt,
       cpuinfo_with("Hardware\t: BCM2708\nRevision\t: 100000e\n"), SocFamily::Bcm2835},
      {"PC", std::nullopt, std::nullopt, X86_CPUINFO, std::nullopt},
      {"Hardware line alone", std::nullopt, std::nullopt, cpuinfo_with("Hardware\t: BCM2835\n"),
       std::nullopt},
      {"another ARM board's device tree", "radxa,rockpi4b\0rockchip,rk3399\0"s, std::nullopt,
       cpuinfo_with("Hardware\t: BCM2835\nRevision\t: 0010\n"), std::nullopt},
      {"device tree and revision name different SoCs", "raspberrypi,4-model-b\0brcm,bcm2711\0"s,
       0xd04170, std::nullopt, std::nullopt},
      {"new-style code with an unknown processor", std::nullopt, std::nullopt,
       cpuinfo_with("Revision\t: a05170\n"), std::nullopt},
      {"old-style code outside the Pi 1 range", std::nullopt, std::nullopt,
       cpuinfo_with("Revision\t: 0000\n"), std::nullopt},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Board& board : boards) {
    // All rows share one EXPECT_EQ, so the name is what tells a failing row from the others.
    SCOPED_TRACE(board.name);
    TempTree tree;
    if (board.compatible) tree.write(std::string(board.dt_base) + "/compatible", *board.compatible);
    if (board.dt_revision)
      tree.write(std::string(board.dt_base) + "/system/linux,revision",
                 big_endian(*board.dt_revision));
    if (board.cpuinfo) tree.write("/proc/cpuinfo", *board.cpuinfo);
    // The files are read during this call, so the tree has to be complete by now.
    EXPECT_EQ(identify_board(testing::fixture_system(tree)), board.expected);
  }
}

TEST(IdentifyBoard, RevisionCodes) {
  // The extra bit 25 lies above both bit 23 and the processor field, which still reads 2.
  EXPECT_EQ(family_from_revision(0x2902120), SocFamily::Bcm2837);  // warranty bit
  // Bit 23 is clear, so this is an old-style code, and its low 16 bits are 0x0008.
  EXPECT_EQ(family_from_revision(0x1000008), SocFamily::Bcm2835);  // overvolted Model A
  EXPECT_EQ(family_from_revision(0x0015), SocFamily::Bcm2835);
  // This code and the next lie just outside the old-style range, one at each end.
  EXPECT_EQ(family_from_revision(0x0016), std::nullopt);
  EXPECT_EQ(family_from_revision(0x0001), std::nullopt);
  // The carriage return must be trimmed from the value, or the check for leftover characters would
  // reject it.
  EXPECT_EQ(cpuinfo_revision("Revision : c03111\r\n"), 0xc03111u);
  // A value that is blank after trimming must not turn into code 0.
  EXPECT_EQ(cpuinfo_revision("Revision\t: \n"), std::nullopt);
  EXPECT_EQ(cpuinfo_revision("Revision\t: 12zz\n"), std::nullopt);
}

}  // namespace
}  // namespace tarn
