// The client role's GPIO failure paths through the real binary, on a
// stand-in Raspberry Pi 4: the preload library redirects the board's
// identity files and device files to a temporary directory and answers the
// GPIO chip ioctls, with a FIFO as the line's event descriptor. The program
// itself is unchanged; only its view of the machine is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/child.hpp"

namespace tarn::test {
namespace {

const std::string HINT = "note: run with `TARN_BACKTRACE=1` environment variable to display a backtrace";
const std::string PRESS = "button press!";
const std::string IGNORED = "button press ignored!";

class FakePi {
 public:
  FakePi() {
    char pattern[] = "/tmp/tarn_fake_pi_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    write("compatible", std::string("raspberrypi,4-model-b\0brcm,bcm2711\0", 35));
    write("gpiomem", std::string(4096, '\0'));
    write("gpiochip0", "");
    // The /dev/mem fallback maps the GPIO block at its physical address:
    // a sparse file reaching that far. Never the real /dev/mem.
    write("mem", "");
    std::filesystem::resize_file(path("mem"), 0xFE201000);
    ::mkfifo(path("line").c_str(), 0600);
    // Kept open both ways, so presses can be written before the program
    // has opened its end, and nothing blocks.
    line_ = ::open(path("line").c_str(), O_RDWR | O_CLOEXEC);
  }
  ~FakePi() {
    if (line_ >= 0) ::close(line_);
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string report() const { return path("report"); }

  ChildOptions options(const std::string& rules, const std::string& label = "pinctrl-bcm2711") const {
    std::string absent = path("absent");
    std::vector<std::pair<std::string, std::string>> redirects{
        {"/sys/firmware/devicetree/base/compatible", path("compatible")},
        {"/proc/device-tree/compatible", path("compatible")},
        {"/sys/firmware/devicetree/base/system/linux,revision", absent},
        {"/proc/device-tree/system/linux,revision", absent},
        {"/proc/cpuinfo", absent},
        {"/dev/gpiomem", path("gpiomem")},
        {"/dev/mem", path("mem")},
        {"/dev/gpiomem0", absent},
        {"/dev/gpiochip0", path("gpiochip0")},
        {"/dev/gpiochip1", absent},
    };
    std::string redirect;
    for (auto& [from, to] : redirects) redirect += from + "=" + to + ";";
    ChildOptions options{.args = {"client"}};
    options.env = {"LD_PRELOAD=" TARN_FAULT_LIBRARY, "TARN_FAULT=" + rules, "TARN_FAULT_REDIRECT=" + redirect,
                   "TARN_FAULT_GPIOLINE=" + path("line"), "TARN_FAULT_CHIP_LABEL=" + label,
                   "TARN_FAULT_REPORT=" + report()};
    options.before_exec = [] {
      ::close_range(3, ~0U, 0);
      // One runtime worker: the button thread is the third thread created.
      cpu_set_t set;
      if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
        return;
      }
    };
    return options;
  }

  // One falling edge: one 48-byte event record on the line descriptor.
  void press() const {
    std::array<char, 48> event{};
    ASSERT_EQ(::write(line_, event.data(), event.size()), 48);
  }

  bool window_cleared() const {
    std::ifstream in(path("gpiomem"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() == 4096 && bytes.find_first_not_of('\0') == std::string::npos;
  }

  std::string read_report() const {
    std::ifstream in(report());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream out(path(name), std::ios::binary);
    out << bytes;
  }

  std::string dir_;
  int line_ = -1;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void expect_clean_stop(Child& child) {
  auto exit = child.wait();
  ASSERT_TRUE(exit) << "hung: " << child.out();
  EXPECT_FALSE(exit->signalled) << "killed by signal " << exit->code;
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(child.err(), "");
  auto out = lines(child.out());
  ASSERT_GE(out.size(), 2u) << child.out();
  EXPECT_TRUE(is_info_line(out[out.size() - 2], STOPPED)) << child.out();
  EXPECT_TRUE(is_info_line(out.back(), FINAL)) << child.out();
}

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
  EXPECT_EQ(count(child.out(), PRESS), 1u);
  EXPECT_EQ(count(child.out(), IGNORED), 1u);
  // Line 4, one line, input + falling edge (0x24), one debounce attribute
  // (id 3) of 5000 us on the request's only line, 1024 events buffered.
  EXPECT_NE(pi.read_report().find("line offset 4 lines 1 flags 36 attrs 1 attr 3 debounce_us 5000 mask 1 buffer 1024"),
            std::string::npos)
      << pi.read_report();
  // Line 4 was an input already; the release turned its pull-up off again.
  EXPECT_TRUE(pi.window_cleared());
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
  auto exit = child.wait();
  ASSERT_TRUE(exit) << "hung: " << child.out() << child.err();
  EXPECT_FALSE(exit->signalled) << "killed by signal " << exit->code;
  EXPECT_EQ(exit->code, 101);
  auto report = lines(child.err());
  ASSERT_EQ(report.size(), 3u) << child.err();
  EXPECT_TRUE(report[0].starts_with("thread 'main' failed at ")) << report[0];
  EXPECT_TRUE(report[1].starts_with(row.leading)) << "expected to start with: " << row.leading << "\n got: " << report[1];
  EXPECT_EQ(report[2], HINT);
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
