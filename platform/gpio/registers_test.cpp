/*
 * Checks the sequences that make a line an input, give it its function back and set its pull, by
 * running them on a file mapped as a register window. WindowFile owns the file and its mapping: a
 * test puts words in, runs the code through the mapping and looks at the file afterwards. Where
 * the order or the absence of writes matters, a RecordingBus goes in between and logs them. Many
 * registers hold fields of several lines, so tests also fill in neighbours' bits, which must
 * survive.
 */
#include "platform/gpio/registers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/gpio/testing/fixture.hpp"
#include "platform/gpio/window.hpp"

namespace tarn {
namespace {

using testing::TempTree;

constexpr unsigned LINE = 4;

// Records every write and pause on its way to the mapped window file. With
// `rp1_aliases` it also does what the RP1 does with a write to an atomic
// alias, which a plain file cannot.
class RecordingBus final : public RegisterBus {
 public:
  struct Access {
    std::size_t offset;  // SETTLE for a pause
    std::uint32_t value;
    // Lets a whole log be compared with an expected list in one step, order included.
    bool operator==(const Access&) const = default;
  };
  // The largest size_t lies far outside either window, so a pause can share the log with writes
  // and not be taken for one.
  static constexpr std::size_t SETTLE = ~std::size_t{0};

  RecordingBus(RegisterBus& inner, bool rp1_aliases) : inner_(inner), rp1_aliases_(rp1_aliases) {}

  // Reads are not logged, so an empty log means that nothing was written, not that nothing was
  // looked at.
  std::uint32_t read(std::size_t offset) override { return inner_.read(offset); }
  void write(std::size_t offset, std::uint32_t value) override {
    // Logged before the alias is resolved, so tests see the offset the code under test really
    // used.
    log.push_back({offset, value});
    // Bits 12 and 13 of the offset select the alias: a write to 0x13004 gives alias 0x3000 and
    // register 0x10004, which is a clear on RIO_OE.
    std::size_t alias = offset & 0x3000;
    if (!rp1_aliases_ || alias == 0) return inner_.write(offset, value);
    std::size_t reg = offset - alias;
    std::uint32_t now = inner_.read(reg);
    if (alias == rp1::XOR_ALIAS) now ^= value;
    if (alias == rp1::SET_ALIAS) now |= value;
    if (alias == rp1::CLR_ALIAS) now &= ~value;
    inner_.write(reg, now);
  }
  // Not passed on to the inner bus, so a pause costs the test no time.
  void settle() override { log.push_back({SETTLE, 0}); }

  std::vector<Access> log;

 private:
  // Not owned, so the inner bus must outlive this one; the tests declare their WindowFile first.
  RegisterBus& inner_;
  bool rp1_aliases_;
};

// A register window backed by a file in a temporary tree, seen through
// the real mapping.
struct WindowFile {
  explicit WindowFile(std::size_t size) {
    tree.make_window("/window", size);
    // A mapping stays valid after its descriptor is closed, so fd can be local to the constructor.
    Fd fd(::open(tree.path("/window").c_str(), O_RDWR | O_CLOEXEC));
    auto mapped = MappedWindow::map(fd.get(), size, 0);
    // The ASSERT macros return from the function and can't be used in a constructor, hence the
    // exception.
    if (!mapped) throw std::runtime_error("mmap failed");
    window.emplace(std::move(*mapped));
  }
  void put(std::size_t offset, std::uint32_t value) { tree.put_word("/window", offset, value); }
  std::uint32_t at(std::size_t offset) { return tree.word("/window", offset); }

  // Declared before window, so the mapping is destroyed before the tree that holds its file.
  TempTree tree;
  std::optional<MappedWindow> window;
};

// These families share the FSEL path in make_input and restore_function; Bcm2712 takes the RP1
// path instead.
constexpr SocFamily BCM_FAMILIES[] = {SocFamily::Bcm2835, SocFamily::Bcm2836, SocFamily::Bcm2837,
                                      SocFamily::Bcm2711};

TEST(BcmRegisters, AltLineBecomesInputAndGetsItsFunctionBack) {
  // Line 3 in ALT0 and line 5 an output around line 4 in ALT0.
  constexpr std::uint32_t NEIGHBOURS = 4u << 9 | 1u << 15;
  for (SocFamily family : BCM_FAMILIES) {
    SCOPED_TRACE(static_cast<int>(family));
    WindowFile file(4096);
    file.put(bcm::fsel_register(LINE), NEIGHBOURS | 4u << 12);
    auto saved = make_input(*file.window, family, LINE);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(file.at(bcm::fsel_register(LINE)), NEIGHBOURS);
    restore_function(*file.window, family, LINE, *saved);
    EXPECT_EQ(file.at(bcm::fsel_register(LINE)), NEIGHBOURS | 4u << 12);
  }
}

TEST(BcmRegisters, InputLineIsLeftAlone) {
  WindowFile file(4096);
  file.put(bcm::fsel_register(14), 4u << 12);  // line 14 in GPFSEL1, line 4 input
  RecordingBus bus(*file.window, false);
  EXPECT_FALSE(make_input(bus, SocFamily::Bcm2837, LINE).has_value());
  EXPECT_TRUE(bus.log.empty());
  EXPECT_EQ(file.at(bcm::fsel_register(14)), 4u << 12);
}

TEST(BcmRegisters, Bcm2835PullSequence) {
  using A = RecordingBus::Access;
  constexpr auto S = RecordingBus::SETTLE;
  struct Case {
    unsigned line;
    Pull pull;
    std::vector<A> writes;
  };
  const Case cases[] = {
      {4,
       Pull::Up,
       {{bcm::GPPUD, 2},
        {S, 0},
        {bcm::GPPUDCLK0, 0x10},
        {S, 0},
        {bcm::GPPUD, 0},
        {bcm::GPPUDCLK0, 0}}},
      {4,
       Pull::Off,
       {{bcm::GPPUD, 0},
        {S, 0},
        {bcm::GPPUDCLK0, 0x10},
        {S, 0},
        {bcm::GPPUD, 0},
        {bcm::GPPUDCLK0, 0}}},
      {40,
       Pull::Down,
       {{bcm::GPPUD, 1}, {S, 0}, {0x9C, 1u << 8}, {S, 0}, {bcm::GPPUD, 0}, {0x9C, 0}}},
  };
  for (const Case& c : cases) {
    WindowFile file(4096);
    RecordingBus bus(*file.window, false);
    set_pull(bus, SocFamily::Bcm2835, c.line, c.pull);
    EXPECT_EQ(bus.log, c.writes) << "line " << c.line;
  }
}

TEST(BcmRegisters, Bcm2711PullIsTwoBitsWithUpAndDownSwapped) {
  WindowFile file(4096);
  constexpr std::uint32_t NEIGHBOURS = 2u << 6 | 1u << 10;  // line 3 down, line 5 up
  file.put(bcm::PUP_PDN_CNTRL0, NEIGHBOURS);
  set_pull(*file.window, SocFamily::Bcm2711, LINE, Pull::Up);
  EXPECT_EQ(file.at(bcm::PUP_PDN_CNTRL0), NEIGHBOURS | 0x100);
  set_pull(*file.window, SocFamily::Bcm2711, LINE, Pull::Down);
  // Going straight from up to down shows that the old field is cleared first; OR alone would leave
  // 0x300.
  EXPECT_EQ(file.at(bcm::PUP_PDN_CNTRL0), NEIGHBOURS | 0x200);
  set_pull(*file.window, SocFamily::Bcm2711, LINE, Pull::Off);
  EXPECT_EQ(file.at(bcm::PUP_PDN_CNTRL0), NEIGHBOURS);
  set_pull(*file.window, SocFamily::Bcm2711, 57, Pull::Up);  // the last line, in REG3
  // 57 / 16 is 3, so the register is 0xE4 + 12 = 0xF0, and 57 % 16 * 2 gives shift 18.
  EXPECT_EQ(file.at(0xF0), 1u << 18);
}

TEST(Rp1Registers, EverythingSavedComesBack) {
  WindowFile file(rp1::WINDOW_SIZE);
  // Line 4 on a0 with OUTOVER and INOVER set, IRQ enables and a pending
  // IRQRESET; pad: 8 mA, Schmitt, pull-down, output disabled, input off;
  // RIO output enabled and high, as is neighbour line 5.
  const std::uint32_t ctrl = 0x0 | 3u << 12 | 1u << 16 | 0x00F00000 | rp1::IRQRESET;
  const std::uint32_t pad = 2u << 4 | 1u << 1 | rp1::PAD_PDE | rp1::PAD_OD;
  file.put(rp1::ctrl_register(LINE), ctrl);
  file.put(rp1::pad_register(LINE), pad);
  file.put(rp1::RIO_OE, 0x30);
  file.put(rp1::RIO_OUT, 0x30);
  // The RIO bits are changed through the set and clear aliases, so this test needs them emulated.
  RecordingBus bus(*file.window, true);

  auto saved = make_input(bus, SocFamily::Bcm2712, LINE);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(bus.log.front(), (RecordingBus::Access{rp1::RIO_OE + rp1::CLR_ALIAS, 0x10}))
      << "the output is switched off before the function changes";
  EXPECT_EQ(file.at(rp1::RIO_OE), 0x20u);
  // The overrides are gone and IRQRESET was written as 0, while the IRQ enables outside those
  // fields stay.
  EXPECT_EQ(file.at(rp1::ctrl_register(LINE)), 0x00F00000 | rp1::FUNCSEL_RIO);
  EXPECT_EQ(file.at(rp1::pad_register(LINE)), (pad | rp1::PAD_IE) & ~rp1::PAD_OD);

  set_pull(bus, SocFamily::Bcm2712, LINE, Pull::Up);
  EXPECT_EQ(file.at(rp1::pad_register(LINE)),
            (pad | rp1::PAD_IE | rp1::PAD_PUE) & ~rp1::PAD_OD & ~rp1::PAD_PDE);

  // From here the log must hold the restore alone, or the search below would find make_input's
  // writes.
  bus.log.clear();
  restore_function(bus, SocFamily::Bcm2712, LINE, *saved);
  // The earlier pad forbade driving the pin (OD): it must be back before
  // the function that could drive it is.
  std::vector<std::size_t> written;
  for (const auto& access : bus.log) written.push_back(access.offset);
  auto first_write = [&](std::size_t offset) {
    return std::find(written.begin(), written.end(), offset) - written.begin();
  };
  // A write that never happened gets the index written.size(), so this tells a missing pad write
  // from a late one.
  ASSERT_LT(first_write(rp1::pad_register(LINE)), static_cast<std::ptrdiff_t>(written.size()));
  EXPECT_LT(first_write(rp1::pad_register(LINE)), first_write(rp1::ctrl_register(LINE)))
      << "the pad is restored before the function";
  set_pull(bus, SocFamily::Bcm2712, LINE, Pull::Off);
  // Everything returns except IRQRESET, which write_rp1_ctrl keeps at 0 on each write.
  EXPECT_EQ(file.at(rp1::ctrl_register(LINE)), ctrl & ~rp1::IRQRESET);
  // The pull-down isn't restored either, as a released line ends with its pull off.
  EXPECT_EQ(file.at(rp1::pad_register(LINE)), pad & ~rp1::PAD_PDE);
  EXPECT_EQ(file.at(rp1::RIO_OE), 0x30u);
  EXPECT_EQ(file.at(rp1::RIO_OUT), 0x30u);
}

TEST(Rp1Registers, InputLineIsLeftAloneButForItsPull) {
  WindowFile file(rp1::WINDOW_SIZE);
  const std::uint32_t pad = 1u << 1 | rp1::PAD_IE;
  // RIO_OE is not set up here, so the test counts on a new window reading as zero: a plain input
  // needs its output enable off.
  file.put(rp1::ctrl_register(LINE), rp1::FUNCSEL_RIO);
  file.put(rp1::pad_register(LINE), pad);
  RecordingBus bus(*file.window, true);
  EXPECT_FALSE(make_input(bus, SocFamily::Bcm2712, LINE).has_value());
  EXPECT_TRUE(bus.log.empty());
  set_pull(bus, SocFamily::Bcm2712, LINE, Pull::Up);
  EXPECT_EQ(file.at(rp1::pad_register(LINE)), pad | rp1::PAD_PUE);
  set_pull(bus, SocFamily::Bcm2712, LINE, Pull::Off);
  EXPECT_EQ(file.at(rp1::pad_register(LINE)), pad);
}

}  // namespace
}  // namespace tarn
