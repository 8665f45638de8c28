#include "platform/gpio/gpio.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/gpio/testing/fixture.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::OpenLog;
using testing::TempTree;

constexpr std::uint8_t TEST_LINE = 4;

void pi4_tree(const TempTree& tree) {
  tree.write("/sys/firmware/devicetree/base/compatible", "raspberrypi,4-model-b\0brcm,bcm2711\0"s);
  tree.write("/sys/firmware/devicetree/base/system/linux,revision", "\x00\xc0\x31\x11"s);
  tree.make_window("/dev/gpiomem", 4096);
  tree.write("/dev/gpiochip0", "pinctrl-bcm2711");
  tree.write("/dev/gpiochip1", "raspberrypi-exp-gpio");
}

TEST(GpioController, UnknownBoardOpensNoDevice) {
  TempTree tree;
  tree.write("/proc/cpuinfo",
             "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 7 5800X\n");
  auto log = std::make_shared<OpenLog>();
  auto controller = GpioController::open_with(testing::fixture_system(tree, log));
  ASSERT_FALSE(controller.has_value());
  EXPECT_EQ(controller.error().diagnostic(), "UnknownModel");
  EXPECT_TRUE(log->opened.empty());
}

TEST(GpioController, ButtonLineFromOpenToRelease) {
  TempTree tree;
  pi4_tree(tree);
  tree.put_word("/dev/gpiomem", 0x00, 4u << 12);  // line 4 in ALT0
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd events_in(fds[1]);
  auto line_fd = std::make_shared<Fd>(fds[0]);
  auto asked = std::make_shared<gpio_v2_line_request>();
  auto log = std::make_shared<OpenLog>();
  System system = testing::fixture_system(tree, log);
  system.request_line = [line_fd, asked](
                            int, gpio_v2_line_request& request) -> std::expected<Fd, SystemError> {
    *asked = request;
    return std::move(*line_fd);
  };

  auto opened = GpioController::open_with(system);
  ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic();
  std::optional<GpioController> controller = std::move(*opened);
  EXPECT_EQ(controller->family(), SocFamily::Bcm2711);
  std::size_t opens = log->opened.size();
  auto opened_again = GpioController::open_with(system);
  ASSERT_TRUE(opened_again.has_value());
  std::optional<GpioController> again = std::move(*opened_again);
  EXPECT_EQ(log->opened.size(), opens) << "a second handle opens nothing";

  auto line = controller->claim(TEST_LINE);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(again->claim(TEST_LINE).error().diagnostic(), "PinUsed(4)");
  EXPECT_EQ(controller->claim(58).error().diagnostic(), "PinNotAvailable(58)");
  EXPECT_TRUE(controller->claim(57).has_value()) << "a dropped line gives its claim back";
  EXPECT_TRUE(controller->claim(57).has_value());

  std::optional<InputLine> input = std::move(*line).configure_input(Pull::Up);
  EXPECT_EQ(tree.word("/dev/gpiomem", 0x00), 0u);
  EXPECT_EQ(tree.word("/dev/gpiomem", 0xE4), 0x100u);

  testing::Counter presses;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  ASSERT_TRUE(
      input
          ->set_edge_callback(Edge::Falling, 5ms,
                              [&presses, held = std::move(held)](const gpio_v2_line_event& event) {
                                if (event.offset == TEST_LINE) presses.add();
                              })
          .has_value());
  gpio_v2_line_event event{};
  event.offset = TEST_LINE;
  ASSERT_EQ(::write(events_in.get(), &event, sizeof event), static_cast<ssize_t>(sizeof event));
  ASSERT_TRUE(presses.wait_for(1));
  EXPECT_EQ(asked->offsets[0], TEST_LINE);
  EXPECT_EQ(asked->config.flags, 0x24u);

  input.reset();
  EXPECT_EQ(tree.word("/dev/gpiomem", 0x00), 4u << 12) << "ALT0 is back";
  EXPECT_EQ(tree.word("/dev/gpiomem", 0xE4), 0u) << "pull off";
  EXPECT_TRUE(watched.expired()) << "the thread has ended and let go of the callback";
  EXPECT_TRUE(controller->claim(TEST_LINE).has_value());

  controller.reset();
  EXPECT_FALSE(testing::references_into(tree.root()).empty()) << "one handle is left";
  again.reset();
  EXPECT_EQ(testing::references_into(tree.root()), std::vector<std::string>{})
      << "the last handle unmaps the window and closes the chip";
}

// On a real board, closing the line request makes the kernel free the line,
// and its pin controller driver may then make the pin an input: whatever
// the release restored before that would be undone. So by the time the
// thread lets go of its callback (after its line descriptor has closed),
// the registers must still hold what configuration set.
TEST(GpioController, ReleaseEndsTheLineRequestBeforeRestoring) {
  TempTree tree;
  pi4_tree(tree);
  tree.put_word("/dev/gpiomem", 0x00, 4u << 12);  // line 4 in ALT0
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd events_in(fds[1]);
  auto line_fd = std::make_shared<Fd>(fds[0]);
  System system = testing::fixture_system(tree);
  system.request_line = [line_fd](int, gpio_v2_line_request&) -> std::expected<Fd, SystemError> {
    return std::move(*line_fd);
  };

  // What the registers and the line request were when the callback went.
  struct Seen {
    bool request_closed = false;
    std::uint32_t function = 0;
    std::uint32_t pull = 0;
  };
  auto seen = std::make_shared<std::optional<Seen>>();
  struct Witness {
    const TempTree& tree;
    int events_in;
    std::shared_ptr<std::optional<Seen>> seen;
    ~Witness() {
      pollfd writer{events_in, POLLOUT, 0};
      bool closed =
          ::poll(&writer, 1, 0) == 1 && (writer.revents & POLLERR) != 0;  // no reader left
      seen->emplace(Seen{closed, tree.word("/dev/gpiomem", 0x00), tree.word("/dev/gpiomem", 0xE4)});
    }
  };

  auto controller = GpioController::open_with(system);
  ASSERT_TRUE(controller.has_value()) << controller.error().diagnostic();
  auto line = controller->claim(TEST_LINE);
  ASSERT_TRUE(line.has_value());
  std::optional<InputLine> input = std::move(*line).configure_input(Pull::Up);
  testing::Counter presses;
  auto witness = std::make_shared<Witness>(tree, events_in.get(), seen);
  ASSERT_TRUE(input
                  ->set_edge_callback(Edge::Falling, 5ms,
                                      [&presses, witness = std::move(witness)](
                                          const gpio_v2_line_event&) { presses.add(); })
                  .has_value());
  gpio_v2_line_event event{};
  ASSERT_EQ(::write(events_in.get(), &event, sizeof event), static_cast<ssize_t>(sizeof event));
  ASSERT_TRUE(presses.wait_for(1)) << "the thread holds the line request";

  input.reset();
  ASSERT_TRUE(seen->has_value());
  EXPECT_TRUE((*seen)->request_closed) << "the line request ends with the thread";
  EXPECT_EQ((*seen)->function, 0u)
      << "still an input: ALT0 is written back only after the request has ended";
  EXPECT_EQ((*seen)->pull, 0x100u)
      << "still pulled up: the pull goes off only after the request has ended";
  EXPECT_EQ(tree.word("/dev/gpiomem", 0x00), 4u << 12) << "ALT0 is back";
  EXPECT_EQ(tree.word("/dev/gpiomem", 0xE4), 0u) << "pull off";
}

TEST(GpioController, RefusedLineRequestLeavesTheRunGoing) {
  TempTree tree;
  tree.write("/proc/device-tree/compatible", "raspberrypi,5-model-b\0brcm,bcm2712\0"s);
  tree.make_window("/dev/gpiomem0", rp1::WINDOW_SIZE);
  tree.write("/dev/gpiochip0", "pinctrl-rp1");
  // Line 4 already a RIO input with Schmitt trigger.
  tree.put_word("/dev/gpiomem0", rp1::ctrl_register(TEST_LINE), rp1::FUNCSEL_RIO);
  tree.put_word("/dev/gpiomem0", rp1::pad_register(TEST_LINE), rp1::PAD_IE | 2);

  auto controller =
      GpioController::open_with(testing::fixture_system(tree));  // requests answer EBUSY
  ASSERT_TRUE(controller.has_value()) << controller.error().diagnostic();
  EXPECT_EQ(controller->claim(28).error().diagnostic(), "PinNotAvailable(28)");
  auto line = controller->claim(TEST_LINE);
  ASSERT_TRUE(line.has_value());
  std::optional<InputLine> input = std::move(*line).configure_input(Pull::Up);
  EXPECT_EQ(tree.word("/dev/gpiomem0", rp1::pad_register(TEST_LINE)),
            rp1::PAD_IE | rp1::PAD_PUE | 2);
  EXPECT_TRUE(
      input->set_edge_callback(Edge::Falling, 5ms, [](const gpio_v2_line_event&) {}).has_value());
  input.reset();
  EXPECT_EQ(tree.word("/dev/gpiomem0", rp1::ctrl_register(TEST_LINE)), rp1::FUNCSEL_RIO);
  EXPECT_EQ(tree.word("/dev/gpiomem0", rp1::pad_register(TEST_LINE)), rp1::PAD_IE | 2);
}

TEST(GpioController, FailedOpenLeavesNothingBehind) {
  TempTree tree;
  pi4_tree(tree);
  std::filesystem::remove(tree.path("/dev/gpiochip0"));
  auto controller = GpioController::open_with(testing::fixture_system(tree));
  ASSERT_FALSE(controller.has_value());
  EXPECT_EQ(controller.error().diagnostic(),
            "Io(ENOENT, os error 2, NotFound: No such file or directory)");
  EXPECT_EQ(testing::references_into(tree.root()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarn
