// The client role's GPIO failure paths through the real binary, on the
// stand-in Raspberry Pi of the harness (fake_pi.hpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/harness/checks.hpp"
#include "tests/harness/fake_pi.hpp"

namespace tarn::test {
namespace {

const std::string PRESS = "button press!";
const std::string IGNORED = "button press ignored!";

// The stand-in itself: presses are seen, the line is requested as the
// program must request it, and the release clears what configuration set.
TEST(FakePi, ButtonPressesAndCleanRelease) {
  FakePi pi;
  Child child(pi.options(""));
  ASSERT_TRUE(child.wait_for_stdout(STARTING)) << child.err();
  pi.press();
  ASSERT_TRUE(child.wait_for_stdout(PRESS)) << child.out() << child.err();
  EXPECT_FALSE(pi.window_cleared()) << "no pull-up was configured";
  pi.press();
  ASSERT_TRUE(child.wait_for_stdout(IGNORED)) << child.out();
  child.signal(SIGINT);
  expect_clean_stop(child);
  EXPECT_EQ(occurrences(child.out(), PRESS), 1u);
  EXPECT_EQ(occurrences(child.out(), IGNORED), 1u);
  // Line 4, one line, input + falling edge (0x24), one debounce attribute
  // (id 3) of 5000 us on the request's only line, 1024 events buffered.
  EXPECT_NE(pi.read_report().find("line offset 4 lines 1 flags 36 attrs 1 attr 3 debounce_us 5000 mask 1 buffer 1024"),
            std::string::npos)
      << pi.read_report();
  // Line 4 was an input already; the release turned its pull-up off again.
  EXPECT_TRUE(pi.window_cleared());
}

// Presses queued faster than they are handled: each gets one callback, in
// order, so one "button press!" and then only "button press ignored!".
TEST(FakePi, QueuedPressesEachGetOneCallback) {
  constexpr std::size_t PRESSES = 1000;
  FakePi pi;
  Child child(pi.options(""));
  ASSERT_TRUE(child.wait_for_stdout(STARTING)) << child.err();
  pi.press(PRESSES);
  // Released only after every queued event has had its callback: a stop
  // may leave the rest unhandled.
  ASSERT_TRUE(child.wait_for_stdout_until([](const std::string& out) { return occurrences(out, IGNORED) == PRESSES - 1; }))
      << occurrences(child.out(), IGNORED) << " ignored presses so far";
  child.signal(SIGINT);
  expect_clean_stop(child);
  EXPECT_EQ(occurrences(child.out(), PRESS), 1u);
  EXPECT_EQ(occurrences(child.out(), IGNORED), PRESSES - 1);
  EXPECT_LT(child.out().find(PRESS), child.out().find(IGNORED));
}

// ---- fatal rows ----

struct GpioFatalRow {
  std::string name;
  std::string rules;
  std::string leading;
  std::string label = "pinctrl-bcm2711";
};

void PrintTo(const GpioFatalRow& row, std::ostream* os) { *os << row.name; }

class GpioFatal : public ::testing::TestWithParam<GpioFatalRow> {};

TEST_P(GpioFatal, EndsWith101AndItsReport) {
  const GpioFatalRow& row = GetParam();
  FakePi pi;
  Child child(pi.options(row.rules, row.label));
  expect_exit(child, 101);
  expect_fatal_report(child.err(), "main", row.leading);
  auto out = lines(child.out());
  ASSERT_EQ(out.size(), 1u) << child.out();
  EXPECT_TRUE(is_info_line(out[0], BANNER));
}

const std::string SETUP = "GPIO setup problem: ";

INSTANTIATE_TEST_SUITE_P(
    Rows, GpioFatal,
    ::testing::Values(
        // Register window: both /dev/gpiomem and its /dev/mem fallback.
        GpioFatalRow{"window_refused", "open@/dev/gpiomem:EACCES:1,open@/dev/mem:EACCES:1",
                     SETUP + "PermissionDenied(\"/dev/gpiomem\")"},
        GpioFatalRow{"window_missing", "open@/dev/gpiomem:ENOENT:1,open@/dev/mem:ENODEV:1", SETUP + "Io(ENODEV, "},
        GpioFatalRow{"window_map", "mmap@file:ENOMEM:1+", SETUP + "Io(ENOMEM, "},
        // The chip search.
        GpioFatalRow{"chip_refused", "open@/dev/gpiochip0:EACCES:1", SETUP + "PermissionDenied(\"/dev/gpiochip0\")"},
        GpioFatalRow{"chip_info", "ioctl@0x8044B401:EIO:1", SETUP + "Io(EIO, "},
        GpioFatalRow{"no_header_chip", "", SETUP + "Io(ENOENT, ", "gpio-other"},
        // The button interrupt thread: after one runtime worker and "ctrl-c".
        GpioFatalRow{"button_thread", "pthread_create:EAGAIN:3", "failed to spawn thread: EAGAIN, "}),
    [](const auto& info) { return info.param.name; });

// ---- rows where the run goes on without button events ----

struct DeafRow {
  std::string name;
  std::string rules;
};

void PrintTo(const DeafRow& row, std::ostream* os) { *os << row.name; }

class ButtonDeaf : public ::testing::TestWithParam<DeafRow> {};

// The press is never reported, nothing is said about why, and Ctrl-C still
// stops the run cleanly.
TEST_P(ButtonDeaf, RunGoesOnAndStopsCleanly) {
  FakePi pi;
  Child child(pi.options(GetParam().rules));
  ASSERT_TRUE(child.wait_for_stdout(STARTING)) << child.err();
  pi.press();
  // A working program reports the press within microseconds (see above);
  // give this one far longer before the stop.
  EXPECT_FALSE(child.wait_for_stdout("button press", std::chrono::milliseconds(300))) << child.out();
  child.signal(SIGINT);
  expect_clean_stop(child);
  EXPECT_EQ(child.out().find("button press"), std::string::npos) << child.out();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ButtonDeaf,
    ::testing::Values(
        // The stop signal (an eventfd) cannot be created: no thread at all.
        DeafRow{"no_stop_signal", "eventfd@EFD_SEMAPHORE:EMFILE:1"},
        // The kernel refuses the line request (another consumer holds it).
        DeafRow{"line_busy", "ioctl@0xC250B407:EBUSY:1"},
        // Its wait is interrupted (a stop signal delivered to that thread).
        DeafRow{"wait_interrupted", "epoll_wait@maxevents=2:EINTR:1"},
        // Reading the first event fails: the thread ends there.
        DeafRow{"event_read_error", "read@len=48:EIO:1"}),
    [](const auto& info) { return info.param.name; });

// /dev/gpiomem refused, the /dev/mem fallback works: a normal run.
TEST(ButtonFallback, DevMemWhenGpiomemRefused) {
  FakePi pi;
  Child child(pi.options("open@/dev/gpiomem:EACCES:1"));
  ASSERT_TRUE(child.wait_for_stdout(STARTING)) << child.err();
  pi.press();
  ASSERT_TRUE(child.wait_for_stdout(PRESS)) << child.out() << child.err();
  child.signal(SIGINT);
  expect_clean_stop(child);
}

// At release the stop signal cannot be written: the button thread is left
// running, detached, and the program still finishes and exits with 0.
TEST(ButtonRelease, StopSignalWriteFails) {
  FakePi pi;
  Child child(pi.options("write@eventfd=EFD_SEMAPHORE:EIO:1"));
  ASSERT_TRUE(child.wait_for_stdout(STARTING)) << child.err();
  pi.press();
  ASSERT_TRUE(child.wait_for_stdout(PRESS)) << child.out() << child.err();
  child.signal(SIGINT);
  expect_clean_stop(child);
}

}  // namespace
}  // namespace tarn::test
