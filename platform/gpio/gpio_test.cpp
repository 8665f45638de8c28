#include "platform/gpio/gpio.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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
  testing::sysfs_chip(tree, 0, "platform/soc/fe200000.gpio", "pinctrl-bcm2835");
  testing::sysfs_chip(tree, 1, "platform/soc/soc:firmware/soc:firmware:gpio",
                      "raspberrypi-exp-gpio");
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

// A line request stand-in: a pipe whose read end is the line descriptor,
// so the test can write events into it and see when the program closes it.
struct FakeRequest {
  FakeRequest() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    line = std::make_shared<Fd>(fds[0]);
    events_in.reset(fds[1]);
  }
  void press() const {
    gpio_v2_line_event event{};
    event.offset = TEST_LINE;
    ASSERT_EQ(::write(events_in.get(), &event, sizeof event), static_cast<ssize_t>(sizeof event));
  }
  // Whether the program has closed the line descriptor (no reader left).
  bool closed() const {
    pollfd writer{events_in.get(), POLLOUT, 0};
    return ::poll(&writer, 1, 0) == 1 && (writer.revents & POLLERR) != 0;
  }
  std::shared_ptr<Fd> line;
  Fd events_in;
};

TEST(GpioController, ButtonLineFromOpenToRelease) {
  TempTree tree;
  pi4_tree(tree);
  tree.put_word("/dev/gpiomem", 0x00, 4u << 12);  // line 4 in ALT0
  FakeRequest fake;
  struct Asked {
    gpio_v2_line_request request{};
    std::uint32_t function_then = 0;  // GPFSEL0 when the request was made
    std::uint32_t pull_then = 0;
    gpio_v2_line_config config{};
  };
  auto asked = std::make_shared<Asked>();
  auto log = std::make_shared<OpenLog>();
  System system = testing::fixture_system(tree, log);
  system.request_line = [&tree, &fake, asked](
                            int, gpio_v2_line_request& request) -> std::expected<Fd, SystemError> {
    asked->request = request;
    asked->function_then = tree.word("/dev/gpiomem", 0x00);
    asked->pull_then = tree.word("/dev/gpiomem", 0xE4);
    return std::move(*fake.line);
  };
  system.configure_line = [asked](int,
                                  gpio_v2_line_config& config) -> std::expected<void, SystemError> {
    asked->config = config;
    return {};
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
  EXPECT_FALSE(input->refusal().has_value());
  EXPECT_EQ(asked->function_then, 4u << 12) << "the line was asked for before any write";
  EXPECT_EQ(asked->pull_then, 0u);
  EXPECT_EQ(asked->request.offsets[0], TEST_LINE);
  EXPECT_EQ(asked->request.config.flags, GPIO_V2_LINE_FLAG_INPUT) << "a plain input, no bias";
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
  EXPECT_EQ(asked->config.flags, 0x24u) << "input, falling edges";
  EXPECT_EQ(asked->config.attrs[0].attr.debounce_period_us, 5000u);
  fake.press();
  ASSERT_TRUE(presses.wait_for(1));

  input.reset();
  EXPECT_TRUE(fake.closed()) << "the line is given back to the kernel";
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
// and its pin controller driver may then make the pin an input: a function
// written back before that would be undone. The pull, which the kernel
// leaves alone, goes off while the line is still ours. And once the line
// is free, another consumer may take it at once: its pin is then not ours
// to change. The kernel is asked just before, between the close and the
// write, and the answer decides.
TEST(GpioController, ReleaseOrder) {
  struct Row {
    std::string name;
    std::expected<LineInfo, SystemError> after_close;
    bool restored;
  };
  for (const Row& row : {
           Row{"free", LineInfo{false, ""}, true},
           Row{"taken by another consumer", LineInfo{true, "onewire@4"}, false},
           Row{"line info failing", std::unexpected(SystemError{EIO}), false},
       }) {
    SCOPED_TRACE(row.name);
    TempTree tree;
    pi4_tree(tree);
    tree.put_word("/dev/gpiomem", 0x00, 4u << 12);  // line 4 in ALT0
    FakeRequest fake;
    struct Seen {
      bool closed = false;
      std::uint32_t function = 0;
      std::uint32_t pull = 0;
    };
    auto seen = std::make_shared<std::optional<Seen>>();
    System system = testing::fixture_system(tree);
    system.request_line = [&fake](int, gpio_v2_line_request&) -> std::expected<Fd, SystemError> {
      return std::move(*fake.line);
    };
    bool asking = false;  // only the release's question is the row's
    system.line_info = [&](int, unsigned) -> std::expected<LineInfo, SystemError> {
      if (!asking) return LineInfo{};
      seen->emplace(
          Seen{fake.closed(), tree.word("/dev/gpiomem", 0x00), tree.word("/dev/gpiomem", 0xE4)});
      return row.after_close;
    };

    auto controller = GpioController::open_with(system);
    ASSERT_TRUE(controller.has_value()) << controller.error().diagnostic();
    auto line = controller->claim(TEST_LINE);
    ASSERT_TRUE(line.has_value());
    std::optional<InputLine> input = std::move(*line).configure_input(Pull::Up);
    testing::Counter presses;
    ASSERT_TRUE(input
                    ->set_edge_callback(Edge::Falling, 5ms,
                                        [&presses](const gpio_v2_line_event&) { presses.add(); })
                    .has_value());
    fake.press();
    ASSERT_TRUE(presses.wait_for(1)) << "the thread reads the line request";

    asking = true;
    input.reset();
    ASSERT_TRUE(seen->has_value()) << "the kernel is asked after the close";
    EXPECT_TRUE((*seen)->closed) << "the line request is closed before the kernel is asked";
    EXPECT_EQ((*seen)->pull, 0u) << "the pull went off while the line was ours";
    EXPECT_EQ((*seen)->function, 0u) << "the function is written only after the close";
    EXPECT_EQ(tree.word("/dev/gpiomem", 0x00), row.restored ? 4u << 12 : 0u);
    EXPECT_EQ(tree.word("/dev/gpiomem", 0xE4), 0u);
  }
}

// Passes every access on to the mapped window and counts the writes: a
// write of the value a register already holds changes no byte of the file,
// and counts all the same.
class CountingBus final : public RegisterBus {
 public:
  CountingBus(std::unique_ptr<RegisterBus> inner, std::shared_ptr<int> writes)
      : inner_(std::move(inner)), writes_(std::move(writes)) {}
  std::uint32_t read(std::size_t offset) override { return inner_->read(offset); }
  void write(std::size_t offset, std::uint32_t value) override {
    ++*writes_;
    inner_->write(offset, value);
  }
  void settle() override { inner_->settle(); }

 private:
  std::unique_ptr<RegisterBus> inner_;
  std::shared_ptr<int> writes_;
};

// Whether a line is ours is the kernel's to say, and it says so by granting
// the request. Until then nothing is written, and when it refuses, nothing
// is written at all: not the function, not the pull, not at release. The
// run goes on; only the refusal, with the holder the kernel names, tells.
TEST(GpioController, LineOfAnotherConsumerIsLeftAlone) {
  struct Row {
    std::string name;
    SystemError request;  // the kernel's answer; 0 grants the line
    std::expected<LineInfo, SystemError> info;
    std::string holder;
  };
  const Row rows[] = {
      {"free", SystemError{0}, LineInfo{}, ""},
      {"held by a kernel driver", SystemError{EBUSY}, LineInfo{true, "onewire@4"}, "onewire@4"},
      {"held by a process", SystemError{EBUSY}, LineInfo{true, "stand-in"}, "stand-in"},
      {"held, line info failing", SystemError{EBUSY}, std::unexpected(SystemError{EIO}), ""},
      {"held, freed before the question", SystemError{EBUSY}, LineInfo{false, ""}, ""},
      {"refused otherwise", SystemError{EINVAL}, LineInfo{}, ""},
  };
  struct Board {
    std::string name;
    std::function<void(const TempTree&)> make;
  };
  const Board boards[] = {
      // Line 4 already an input and every register zero: the pull sequence
      // through GPPUD/GPPUDCLK0 ends with both zero again, so the file
      // looks untouched even after the granted row's writes.
      {"pi3",
       [](const TempTree& tree) {
         tree.write("/sys/firmware/devicetree/base/compatible",
                    "raspberrypi,3-model-b\0brcm,bcm2837\0"s);
         tree.make_window("/dev/gpiomem", 4096);
         tree.write("/dev/gpiochip0", "pinctrl-bcm2835");
       }},
      {"pi4",
       [](const TempTree& tree) {
         pi4_tree(tree);
         tree.put_word("/dev/gpiomem", 0x00, 4u << 12);    // ALT0
         tree.put_word("/dev/gpiomem", 0xE4, 0xAAAAAAAA);  // every pull down
       }},
      {"pi5",
       [](const TempTree& tree) {
         tree.write("/proc/device-tree/compatible", "raspberrypi,5-model-b\0brcm,bcm2712\0"s);
         tree.make_window("/dev/gpiomem0", rp1::WINDOW_SIZE);
         tree.write("/dev/gpiochip0", "pinctrl-rp1");
         tree.put_word("/dev/gpiomem0", rp1::ctrl_register(TEST_LINE), 2);  // a peripheral's
         tree.put_word("/dev/gpiomem0", rp1::pad_register(TEST_LINE), rp1::PAD_PDE | 2);
       }},
  };
  for (const Board& board : boards) {
    for (const Row& row : rows) {
      SCOPED_TRACE(board.name + ", " + row.name);
      TempTree tree;
      board.make(tree);
      FakeRequest fake;
      System system = testing::fixture_system(tree);
      auto writes = std::make_shared<int>(0);
      system.register_bus = [writes](std::unique_ptr<RegisterBus> window) {
        return std::make_unique<CountingBus>(std::move(window), writes);
      };
      system.request_line = [&](int, gpio_v2_line_request&) -> std::expected<Fd, SystemError> {
        if (row.request.code != 0) return std::unexpected(row.request);
        return std::move(*fake.line);
      };
      system.line_info = [&](int, unsigned) { return row.info; };

      auto controller = GpioController::open_with(system);
      ASSERT_TRUE(controller.has_value()) << controller.error().diagnostic();
      auto line = controller->claim(TEST_LINE);
      ASSERT_TRUE(line.has_value());
      std::optional<InputLine> input = std::move(*line).configure_input(Pull::Up);
      auto held = std::make_shared<int>(0);
      std::weak_ptr<int> callback_alive = held;
      auto watching = input->set_edge_callback(
          Edge::Falling, 5ms, [held = std::move(held)](const gpio_v2_line_event&) {});

      if (row.request.code == 0) {
        EXPECT_FALSE(input->refusal().has_value());
        EXPECT_TRUE(watching.has_value());
        EXPECT_GT(*writes, 0) << "configured";
        input.reset();
        continue;
      }
      ASSERT_TRUE(input->refusal().has_value());
      EXPECT_EQ(input->refusal()->error, row.request);
      EXPECT_EQ(input->refusal()->holder, row.holder);
      ASSERT_FALSE(watching.has_value());
      EXPECT_EQ(watching.error().diagnostic(), GpioError::io(row.request).diagnostic());
      EXPECT_TRUE(callback_alive.expired()) << "the callback is released unrun";
      EXPECT_EQ(*writes, 0) << "nothing written";
      input.reset();
      EXPECT_EQ(*writes, 0) << "nothing written at release either";
      EXPECT_TRUE(controller->claim(TEST_LINE).has_value()) << "the claim is given back";
    }
  }
}

// The kernel grants the line but will not report its edges (an old kernel,
// say): the line stays ours and configured, no thread runs, and the release
// puts everything back.
TEST(GpioController, EdgesRefusedLeavesTheLineConfigured) {
  TempTree tree;
  pi4_tree(tree);
  tree.put_word("/dev/gpiomem", 0x00, 4u << 12);
  FakeRequest fake;
  System system = testing::fixture_system(tree);
  system.request_line = [&fake](int, gpio_v2_line_request&) -> std::expected<Fd, SystemError> {
    return std::move(*fake.line);
  };
  system.configure_line = [](int, gpio_v2_line_config&) -> std::expected<void, SystemError> {
    return std::unexpected(SystemError{EINVAL});
  };
  auto controller = GpioController::open_with(system);
  ASSERT_TRUE(controller.has_value()) << controller.error().diagnostic();
  auto line = controller->claim(TEST_LINE);
  ASSERT_TRUE(line.has_value());
  std::optional<InputLine> input = std::move(*line).configure_input(Pull::Up);
  auto watching = input->set_edge_callback(Edge::Falling, 5ms, [](const gpio_v2_line_event&) {});
  ASSERT_FALSE(watching.has_value());
  EXPECT_EQ(watching.error().diagnostic(), GpioError::io(SystemError{EINVAL}).diagnostic());
  EXPECT_EQ(tree.word("/dev/gpiomem", 0xE4), 0x100u) << "still pulled up";
  input.reset();
  EXPECT_TRUE(fake.closed());
  EXPECT_EQ(tree.word("/dev/gpiomem", 0x00), 4u << 12);
  EXPECT_EQ(tree.word("/dev/gpiomem", 0xE4), 0u);
}

// Where the kernel makes no register window, the kernel sets the pull: the
// line is requested with the pull-up's bias flag, the edge configuration
// keeps it (the ioctl replaces every flag), and the release, after the
// edge thread has ended and before the request is closed, has the kernel
// switch the bias off. No register is read or written, and there is no
// function to restore. Wherever a window exists, the registers do it all
// and the kernel is given no bias: root's /dev/mem included.
TEST(GpioController, KernelPullWithoutAWindow) {
  struct Row {
    std::string name;
    std::function<void(const TempTree&, OpenLog&)> make;
    std::optional<NoWindow> no_window;  // none: the register path
  };
  auto pi3 = [](const TempTree& tree) {
    tree.write("/sys/firmware/devicetree/base/compatible",
               "raspberrypi,3-model-b\0brcm,bcm2837\0"s);
    tree.write("/dev/gpiochip0", "pinctrl-bcm2835");
    testing::sysfs_chip(tree, 0, "platform/soc/3f200000.gpio", "pinctrl-bcm2835");
    tree.make_window("/dev/mem", 0x3F201000);
  };
  auto pi5 = [](const TempTree& tree) {
    tree.write("/proc/device-tree/compatible", "raspberrypi,5-model-b\0brcm,bcm2712\0"s);
    for (unsigned n = 11; n <= 14; ++n) {
      tree.write("/dev/gpiochip" + std::to_string(n), "gpio-brcmstb@107d508500");
      testing::sysfs_chip(tree, n, "platform/axi/107d508500.gpio", "brcmstb-gpio");
    }
    tree.write("/dev/gpiochip15", "pinctrl-rp1");
    testing::sysfs_chip(tree, 15, "platform/axi/1f000d0000.gpio", "pinctrl-rp1");
    tree.make_window("/dev/mem", 4096);
  };
  const Row rows[] = {
      {"Pi 3 B, Debian's kernel, as a user: no /dev/gpiomem, /dev/mem refused",
       [&](const TempTree& tree, OpenLog& log) {
         pi3(tree);
         log.refused.insert(tree.path("/dev/mem"));
       },
       NoWindow{"/dev/gpiomem", SystemError{ENOENT}, SystemError{EACCES}}},
      {"Pi 4 B, a node without its driver, no /dev/mem",
       [&](const TempTree& tree, OpenLog& log) {
         pi4_tree(tree);
         log.failing[tree.path("/dev/gpiomem")] = ENODEV;
       },
       NoWindow{"/dev/gpiomem", SystemError{ENODEV}, SystemError{ENOENT}}},
      {"Pi 5, no /dev/gpiomem0, the header at gpiochip15",
       [&](const TempTree& tree, OpenLog&) { pi5(tree); },
       NoWindow{"/dev/gpiomem0", SystemError{ENOENT}, std::nullopt}},
      {"Pi 3 B, Debian's kernel, as root: /dev/mem is the window",
       [&](const TempTree& tree, OpenLog&) { pi3(tree); }, std::nullopt},
      {"Pi 4 B, Raspberry Pi OS: /dev/gpiomem",
       [&](const TempTree& tree, OpenLog&) { pi4_tree(tree); }, std::nullopt},
  };
  // One row: an ASSERT ends only its own row.
  auto check = [](const Row& row) {
    TempTree tree;
    auto log = std::make_shared<OpenLog>();
    row.make(tree, *log);
    FakeRequest fake;
    struct Seen {
      std::uint64_t request_flags = 0;
      std::vector<std::uint64_t> configs;  // flags of each configuration
      std::vector<bool> closed_then;       // whether the request was closed by then
      bool thread_running_then = false;    // at the last configuration
      bool bus_made = false;
    };
    auto seen = std::make_shared<Seen>();
    System system = testing::fixture_system(tree, log);
    system.request_line =
        [&fake, seen](int, gpio_v2_line_request& request) -> std::expected<Fd, SystemError> {
      seen->request_flags = request.config.flags;
      return std::move(*fake.line);
    };
    std::weak_ptr<int> callback_alive;
    system.configure_line =
        [&, seen](int, gpio_v2_line_config& config) -> std::expected<void, SystemError> {
      seen->configs.push_back(config.flags);
      seen->closed_then.push_back(fake.closed());
      seen->thread_running_then = !callback_alive.expired();
      EXPECT_EQ(config.num_attrs, config.flags & GPIO_V2_LINE_FLAG_EDGE_FALLING ? 1u : 0u);
      return {};
    };
    system.register_bus = [seen](std::unique_ptr<RegisterBus> window) {
      seen->bus_made = true;
      return window;
    };

    auto controller = GpioController::open_with(system);
    ASSERT_TRUE(controller.has_value()) << controller.error().diagnostic();
    EXPECT_EQ(controller->no_window(), row.no_window);
    auto line = controller->claim(TEST_LINE);
    ASSERT_TRUE(line.has_value());
    std::optional<InputLine> input = std::move(*line).configure_input(Pull::Up);
    testing::Counter presses;
    auto held = std::make_shared<int>(0);
    callback_alive = held;
    ASSERT_TRUE(input
                    ->set_edge_callback(Edge::Falling, 5ms,
                                        [&presses, held = std::move(held)](
                                            const gpio_v2_line_event&) { presses.add(); })
                    .has_value());
    fake.press();
    ASSERT_TRUE(presses.wait_for(1));
    input.reset();
    EXPECT_TRUE(fake.closed());
    EXPECT_TRUE(controller->claim(TEST_LINE).has_value()) << "the claim is given back";

    if (row.no_window) {
      EXPECT_FALSE(seen->bus_made) << "no register window to reach";
      EXPECT_EQ(seen->request_flags, 0x104u) << "input, pull-up by the kernel";
      EXPECT_EQ(seen->configs, (std::vector<std::uint64_t>{0x124, 0x404}))
          << "edges with the pull-up kept, then once input with the bias off";
      EXPECT_EQ(seen->closed_then, (std::vector<bool>{false, false}))
          << "the bias goes off while the line is still ours";
      EXPECT_FALSE(seen->thread_running_then) << "after the edge thread has ended";
    } else {
      EXPECT_TRUE(seen->bus_made);
      EXPECT_EQ(seen->request_flags, 0x04u) << "a plain input: the registers pull";
      EXPECT_EQ(seen->configs, (std::vector<std::uint64_t>{0x24})) << "no bias, no release call";
    }
    controller = std::unexpected(GpioError::unknown_model());
    EXPECT_EQ(testing::references_into(tree.root()), std::vector<std::string>{});
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

// Without a window the release's one try to switch the bias off may fail:
// the error is dropped and the line is given back all the same.
TEST(GpioController, KernelPullReleaseFailureIsDiscarded) {
  TempTree tree;
  pi4_tree(tree);
  std::filesystem::remove(tree.path("/dev/gpiomem"));
  FakeRequest fake;
  System system = testing::fixture_system(tree);
  system.request_line = [&fake](int, gpio_v2_line_request&) -> std::expected<Fd, SystemError> {
    return std::move(*fake.line);
  };
  int calls = 0;
  system.configure_line = [&calls](int, gpio_v2_line_config&) -> std::expected<void, SystemError> {
    if (++calls == 1) return {};
    return std::unexpected(SystemError{EIO});
  };
  auto controller = GpioController::open_with(system);
  ASSERT_TRUE(controller.has_value()) << controller.error().diagnostic();
  ASSERT_TRUE(controller->no_window().has_value());
  auto line = controller->claim(TEST_LINE);
  ASSERT_TRUE(line.has_value());
  std::optional<InputLine> input = std::move(*line).configure_input(Pull::Up);
  ASSERT_TRUE(
      input->set_edge_callback(Edge::Falling, 5ms, [](const gpio_v2_line_event&) {}).has_value());
  input.reset();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(fake.closed());
  EXPECT_TRUE(controller->claim(TEST_LINE).has_value());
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
