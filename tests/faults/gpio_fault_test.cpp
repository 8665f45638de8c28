// The client role's GPIO failure paths through the real binary, on the
// stand-in Raspberry Pi of the harness (fake_pi.hpp).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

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
  // Line 4, one line, requested as a plain input (0x04) with 1024 events
  // buffered; then configured for input + falling edge (0x24) with one
  // debounce attribute (id 3) of 5000 us on the request's only line.
  EXPECT_NE(pi.read_report().find("line offset 4 lines 1 flags 4 attrs 0 attr 0 debounce_us 0 "
                                  "mask 0 buffer 1024 consumer tgpio\n"
                                  "line config flags 36 attrs 1 attr 3 debounce_us 5000 mask 1\n"),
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
  ASSERT_TRUE(child.wait_for_stdout_until([](const std::string& out) {
    return occurrences(out, IGNORED) == PRESSES - 1;
  })) << occurrences(child.out(), IGNORED)
      << " ignored presses so far";
  child.signal(SIGINT);
  expect_clean_stop(child);
  EXPECT_EQ(occurrences(child.out(), PRESS), 1u);
  EXPECT_EQ(occurrences(child.out(), IGNORED), PRESSES - 1);
  EXPECT_LT(child.out().find(PRESS), child.out().find(IGNORED));
}

// ---- the two paths: the register window, or the kernel's pull-up ----

struct PathRow {
  std::string name;
  FakeBoard board;
  std::string rules;
  // The notice on standard error where the kernel sets the pull; empty
  // where a register window does.
  std::string notice;
};

void PrintTo(const PathRow& row, std::ostream* os) { *os << row.name; }

class ButtonPath : public ::testing::TestWithParam<PathRow> {};

const std::string CONSEQUENCE =
    "): GPIO 4 is pulled up through the kernel, and its earlier function is not restored at the "
    "stop\n";

// Either way the button works and the run stops cleanly with the same
// standard output. With a window the line is requested as a plain input
// and never reconfigured after its edges (the registers pull); without one
// it is requested with the pull-up's bias flag (0x104), and the last
// configuration is the release's: input with the bias disabled (0x404).
// Standard error holds the notice, once, or nothing.
TEST_P(ButtonPath, PressesStopAndWhatTheKernelIsAsked) {
  const PathRow& row = GetParam();
  FakePi pi(row.board);
  Child child(pi.options(row.rules));
  ASSERT_TRUE(child.wait_for_stdout(STARTING)) << child.err();
  pi.press();
  ASSERT_TRUE(child.wait_for_stdout(PRESS)) << child.out() << child.err();
  child.signal(SIGINT);
  auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->signalled);
  EXPECT_EQ(exit->code, 0);
  std::string notice = row.notice.empty() ? "" : "notice: " + row.notice + CONSEQUENCE;
  EXPECT_EQ(child.err(), notice);
  expect_clean_ending(child.out(), "");
  EXPECT_EQ(occurrences(child.out(), PRESS), 1u);
  const std::string request = row.notice.empty() ? "flags 4 " : "flags 260 ";
  EXPECT_NE(
      pi.read_report().find("line offset 4 lines 1 " + request +
                            "attrs 0 attr 0 debounce_us 0 mask 0 buffer 1024 consumer tgpio\n"),
      std::string::npos)
      << pi.read_report();
  const std::string last_config =
      row.notice.empty() ? "line config flags 36 attrs 1 attr 3 debounce_us 5000 mask 1\n"
                         : "line config flags 1028 attrs 0 attr 0 debounce_us 0 mask 0\n";
  EXPECT_NE(pi.read_report().find(last_config), std::string::npos) << pi.read_report();
}

const FakeBoard PI5{.soc = FakeBoard::Soc::Bcm2712};
const FakeBoard PI5_DEBIAN{.soc = FakeBoard::Soc::Bcm2712, .window = false};
const FakeBoard DEBIAN{.window = false};
const FakeBoard DEBIAN_NO_MEM{.window = false, .mem = false};

INSTANTIATE_TEST_SUITE_P(
    Rows, ButtonPath,
    ::testing::Values(
        // Raspberry Pi OS: the window, whatever the chip numbers.
        PathRow{"pi4_gpiomem", {}, "", ""},
        PathRow{"pi5_gpiomem0_header_at_gpiochip15", PI5, "", ""},
        // Debian's kernel run by root: /dev/mem is the window.
        PathRow{"pi4_root_dev_mem", DEBIAN, "", ""},
        // Debian's kernels as the service runs: no window at all.
        PathRow{"pi4_no_window_mem_refused", DEBIAN, "open@/dev/mem:EACCES:1",
                "no GPIO register window (/dev/gpiomem does not exist, /dev/mem is refused"},
        PathRow{"pi4_no_window_no_mem", DEBIAN_NO_MEM, "",
                "no GPIO register window (/dev/gpiomem does not exist, /dev/mem does not exist"},
        PathRow{"pi4_window_node_without_driver",
                {},
                "open@/dev/gpiomem:ENODEV:1,open@/dev/mem:EPERM:1",
                "no GPIO register window (/dev/gpiomem has no driver, /dev/mem is refused"},
        // Root on Debian's kernels, which keep a block a driver claimed from
        // /dev/mem's mappings (CONFIG_IO_STRICT_DEVMEM).
        PathRow{"pi4_root_dev_mem_not_mappable", DEBIAN, "mmap@file:EPERM:1",
                "no GPIO register window (/dev/gpiomem does not exist, /dev/mem is refused"},
        PathRow{"pi5_no_window", PI5_DEBIAN, "",
                "no GPIO register window (/dev/gpiomem0 does not exist"}),
    [](const auto& info) { return info.param.name; });

// Under the journal the notice carries the notice priority, and only it
// is on standard error.
TEST(ButtonPath, NoticeCarriesTheJournalsNoticePriority) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  struct stat identity {};
  ASSERT_EQ(::fstat(pair[1], &identity), 0);
  FakePi pi(DEBIAN_NO_MEM);
  ChildOptions options = pi.options("");
  options.env.push_back("JOURNAL_STREAM=" + std::to_string(identity.st_dev) + ":" +
                        std::to_string(identity.st_ino));
  options.before_exec = [fd = pair[1]] {
    pin_to_one_cpu();
    ::dup2(fd, 2);
  };
  Child child(options);
  ::close(pair[1]);
  ASSERT_TRUE(child.wait_for_stdout(STARTING));
  child.signal(SIGINT);
  auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  std::string err;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pair[0], buffer, sizeof buffer)) > 0;)
    err.append(buffer, static_cast<std::size_t>(n));
  ::close(pair[0]);
  EXPECT_EQ(err,
            "<5>notice: no GPIO register window (/dev/gpiomem does not exist, /dev/mem does not "
            "exist" +
                CONSEQUENCE);
}

// ---- fatal rows ----

struct GpioFatalRow {
  std::string name;
  std::string rules;
  std::string leading;
  std::string label = "";  // the board's own
  FakeBoard board = {};
};

void PrintTo(const GpioFatalRow& row, std::ostream* os) { *os << row.name; }

class GpioFatal : public ::testing::TestWithParam<GpioFatalRow> {};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_P(GpioFatal, EndsWith101AndItsReport) {
  const GpioFatalRow& row = GetParam();
  FakePi pi(row.board);
  {
    // Line 4 in ALT0, so that a fatal error after configuration has a
    // function to put back as well as the pull.
    std::fstream window(pi.path("gpiomem"), std::ios::binary | std::ios::in | std::ios::out);
    std::uint32_t alt0 = 4u << 12;
    window.write(reinterpret_cast<const char*>(&alt0), sizeof alt0);
  }
  const std::string window_before = file_bytes(pi.path("gpiomem"));
  Child child(pi.options(row.rules, row.label));
  expect_exit(child, 101);
  expect_fatal_report(child.err(), "main", row.leading);
  auto out = lines(child.out());
  ASSERT_EQ(out.size(), 1u) << child.out();
  EXPECT_TRUE(is_info_line(out[0], BANNER));
  // Whatever the program had set up of line 4 is given back before it ends.
  const std::string window_after = file_bytes(pi.path("gpiomem"));
  auto word = [&](std::size_t offset) {
    std::uint32_t value = 0;
    if (window_after.size() >= offset + 4) std::memcpy(&value, window_after.data() + offset, 4);
    return value;
  };
  EXPECT_TRUE(window_after == window_before)
      << "the register window differs from before the run: GPFSEL0 0x" << std::hex << word(0x00)
      << ", pull word 0x" << word(0xE4);
}

const std::string SETUP = "GPIO setup problem: ";

INSTANTIATE_TEST_SUITE_P(
    Rows, GpioFatal,
    ::testing::Values(
        // Register window: both /dev/gpiomem and its /dev/mem fallback. A
        // window node that exists but is refused is the operator's to
        // grant, whatever /dev/mem says.
        GpioFatalRow{"window_refused", "open@/dev/gpiomem:EACCES:1,open@/dev/mem:EACCES:1",
                     SETUP + "PermissionDenied(\"/dev/gpiomem\")"},
        GpioFatalRow{"window_refused_no_mem",
                     "open@/dev/gpiomem:EACCES:1",
                     SETUP + "PermissionDenied(\"/dev/gpiomem\")",
                     "",
                     {.mem = false}},
        GpioFatalRow{"pi5_window_refused",
                     "open@/dev/gpiomem0:EACCES:1",
                     SETUP + "PermissionDenied(\"/dev/gpiomem0\")",
                     "",
                     {.soc = FakeBoard::Soc::Bcm2712}},
        // No window node, and /dev/mem fails in a way that is neither a
        // refusal nor its absence.
        GpioFatalRow{"window_missing_mem_fails",
                     "open@/dev/mem:EMFILE:1",
                     SETUP + "Io(EMFILE, ",
                     "",
                     {.window = false}},
        GpioFatalRow{"window_map", "mmap@file:ENOMEM:1+", SETUP + "Io(ENOMEM, "},
        // The chip search.
        GpioFatalRow{"chip_refused", "open@/dev/gpiochip0:EACCES:1",
                     SETUP + "PermissionDenied(\"/dev/gpiochip0\")"},
        GpioFatalRow{"chip_info", "ioctl@0x8044B401:EIO:1", SETUP + "Io(EIO, "},
        GpioFatalRow{"no_header_chip", "", SETUP + "Io(ENOENT, ", "gpio-other"},
        // The button interrupt thread: after one runtime worker and "ctrl-c".
        GpioFatalRow{"button_thread", "pthread_create:EAGAIN:3",
                     "failed to spawn thread: EAGAIN, "}),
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
  EXPECT_FALSE(child.wait_for_stdout("button press", std::chrono::milliseconds(300)))
      << child.out();
  child.signal(SIGINT);
  expect_clean_stop(child);
  EXPECT_EQ(child.out().find("button press"), std::string::npos) << child.out();
}

INSTANTIATE_TEST_SUITE_P(Rows, ButtonDeaf,
                         ::testing::Values(
                             // The stop signal (an eventfd) cannot be created: no thread at all.
                             DeafRow{"no_stop_signal", "eventfd@EFD_SEMAPHORE:EMFILE:1"},
                             // The kernel refuses the line request (another consumer holds it;
                             // see also LineOfAnotherConsumer).
                             DeafRow{"line_busy", "ioctl@0xC250B407:EBUSY:1"},
                             // The kernel grants the line but will not report its edges.
                             DeafRow{"edges_refused", "ioctl@0xC110B40D:EINVAL:1"},
                             // Reading the first event fails: the thread ends there.
                             DeafRow{"event_read_error", "read@len=48:EIO:1"}),
                         [](const auto& info) { return info.param.name; });

// An interrupted wait (EINTR) is waited again: the button still works.
TEST(ButtonWait, InterruptedWaitIsRetried) {
  FakePi pi;
  Child child(pi.options("epoll_wait@maxevents=2:EINTR:1"));
  ASSERT_TRUE(child.wait_for_stdout(STARTING)) << child.err();
  pi.press();
  ASSERT_TRUE(child.wait_for_stdout(PRESS)) << child.out() << child.err();
  child.signal(SIGINT);
  expect_clean_stop(child);
}

// Polls a /proc condition; bounded, but far past any slow machine.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

std::string proc_field(const std::filesystem::path& task, const std::string& key) {
  std::ifstream status(task / "status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return line.substr(key.size());
  return "";
}

// The button interrupt thread: the one thread of the program that is
// neither the main thread nor named ("ctrl-c", "tarn-worker-N").
std::optional<std::filesystem::path> button_thread(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::optional<std::filesystem::path> found;
  for (auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::string name = proc_field(task.path(), "Name:\t");
    if (name == "ctrl-c" || name.starts_with("tarn-worker-")) continue;
    if (found) return std::nullopt;  // not unique
    found = task.path();
  }
  return found;
}

bool sleeps_in_epoll_wait(const std::filesystem::path& task) {
  std::ifstream in(task / "syscall");
  long number = -2;
  in >> number;
#ifdef SYS_epoll_wait
  if (number == SYS_epoll_wait) return true;
#endif
  return number == SYS_epoll_pwait;
}

// Ctrl-Z and fg: a stop and continue fails the button thread's wait with
// EINTR even though no handler is installed; the button must go on working.
// The stop signals themselves never land on that thread.
TEST(ButtonWait, StopAndContinueKeepsTheButton) {
  FakePi pi;
  Child child(pi.options(""));
  ASSERT_TRUE(child.wait_for_stdout(STARTING)) << child.err();
  pi.press();
  ASSERT_TRUE(child.wait_for_stdout(PRESS)) << child.out() << child.err();
  auto task = button_thread(child.pid());
  ASSERT_TRUE(task) << "one button thread";
  const unsigned long long stop_signals =
      (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGHUP - 1));
  EXPECT_EQ(std::stoull(proc_field(*task, "SigBlk:\t"), nullptr, 16) & stop_signals, stop_signals)
      << "the button thread blocks SIGINT, SIGTERM and SIGHUP";

  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(eventually([&] { return sleeps_in_epoll_wait(*task); })) << "round " << round;
    child.signal(SIGSTOP);
    // A continue sent before the stop has taken effect would cancel it.
    ASSERT_TRUE(eventually([&] { return proc_field(*task, "State:\t").starts_with("T"); }))
        << "round " << round;
    child.signal(SIGCONT);
  }
  pi.press();
  ASSERT_TRUE(child.wait_for_stdout(IGNORED))
      << "no press seen after the stops: " << child.out() << child.err();
  child.signal(SIGINT);
  expect_clean_stop(child);
}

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

// A stand-in service manager: the datagram socket NOTIFY_SOCKET names.
class NotifyListener {
 public:
  NotifyListener() : name_("tarn-fake-pi-notify-" + std::to_string(::getpid())) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size())) == 0;
  }
  ~NotifyListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  std::string env() const { return "NOTIFY_SOCKET=@" + name_; }
  std::string receive() const {
    pollfd p{fd_, POLLIN, 0};
    char data[256];
    if (::poll(&p, 1, 20000) != 1) return "(nothing)";
    ssize_t n = ::recv(fd_, data, sizeof data, 0);
    return std::string(data, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// Under a service manager the client role is ready only once the button
// is watched, and its status says so.
TEST(FakePi, ReadyOnceTheButtonIsWatched) {
  NotifyListener manager;
  ASSERT_TRUE(manager.bound());
  FakePi pi;
  ChildOptions options = pi.options("");
  options.env.push_back(manager.env());
  // A file: what it holds when READY arrives was written before.
  options.out = Stdout::File;
  options.out_path = pi.path("stdout");
  Child child(options);
  EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=client role, watching GPIO 4") << child.err();
  std::stringstream out;
  out << std::ifstream(options.out_path).rdbuf();
  EXPECT_NE(out.str().find(STARTING), std::string::npos) << out.str();
  EXPECT_FALSE(pi.window_cleared()) << "ready before the pull-up was set";
  child.signal(SIGINT);
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(pi.read_report().find("line config flags 36 "), std::string::npos) << pi.read_report();
}

// Line 4 held by another consumer (here one the kernel names "w1-stand-in"):
// not one register of it is written, at start or at release; the run goes
// on and stops cleanly, saying nothing on its own output; a service manager
// is told that the button is not watched, and by whom it is held.
TEST(FakePi, LineOfAnotherConsumerIsLeftAlone) {
  NotifyListener manager;
  ASSERT_TRUE(manager.bound());
  FakePi pi;
  {
    // Line 4 in ALT0 and every line pulled down, as the holder left them.
    std::fstream window(pi.path("gpiomem"), std::ios::binary | std::ios::in | std::ios::out);
    std::uint32_t alt0 = 4u << 12;
    window.write(reinterpret_cast<const char*>(&alt0), sizeof alt0);
    std::uint32_t pulled_down = 0xAAAAAAAA;
    window.seekp(0xE4);
    window.write(reinterpret_cast<const char*>(&pulled_down), sizeof pulled_down);
  }
  const std::string window_before = file_bytes(pi.path("gpiomem"));
  ChildOptions options = pi.options("");
  options.env.push_back("TARN_FAULT_LINE_HOLDER=w1-stand-in");
  options.env.push_back(manager.env());
  Child child(options);
  EXPECT_EQ(manager.receive(),
            "READY=1\nSTATUS=client role, not watching GPIO 4: in use by \"w1-stand-in\"")
      << child.err();
  EXPECT_TRUE(file_bytes(pi.path("gpiomem")) == window_before) << "a register was written";
  pi.press();
  EXPECT_FALSE(child.wait_for_stdout("button press", std::chrono::milliseconds(300)));
  child.signal(SIGINT);
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  expect_clean_stop(child);
  EXPECT_TRUE(file_bytes(pi.path("gpiomem")) == window_before) << "a register was written";
  EXPECT_EQ(child.out().find("button press"), std::string::npos) << child.out();
  EXPECT_EQ(pi.read_report().find("line offset"), std::string::npos)
      << "no line request was granted: " << pi.read_report();
}

}  // namespace
}  // namespace tarn::test
