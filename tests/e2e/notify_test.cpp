// The service manager's side of the program, end to end: notifications to
// a datagram socket standing in for systemd's, and fatal reports to a
// stream standing in for the journal's.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/cannot_run.hpp"
#include "tests/harness/child.hpp"

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

std::string unique_name(const std::string& stem) {
  static int counter = 0;
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A datagram socket where systemd's would be: a path, or an abstract name
// given as "@name". Each message keeps the kernel's arrival time, so gaps
// are measured where they happened, not when this test got round to them.
class Listener {
 public:
  struct Message {
    std::string text;
    std::chrono::nanoseconds at{};
  };

  explicit Listener(std::string name) : name_(std::move(name)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    bool abstract = name_[0] == '@';
    std::copy(name_.begin() + (abstract ? 1 : 0), name_.end(),
              address.sun_path + (abstract ? 1 : 0));
    socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (!abstract) ::unlink(name_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Listener() {
    close();
    if (name_[0] != '@') ::unlink(name_.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::optional<Message> receive(std::chrono::milliseconds timeout = 20s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char data[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec iov{data, sizeof data};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &header, 0);
    if (n < 0) return std::nullopt;
    Message message{std::string(data, static_cast<std::size_t>(n))};
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        message.at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
    }
    return message;
  }

  // Everything already queued.
  std::vector<std::string> drain() {
    std::vector<std::string> texts;
    while (auto m = receive(0ms)) texts.push_back(m->text);
    return texts;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// Lines of a normal run from start to stop, whatever the time stamps.
void expect_a_normal_run(const std::string& out) {
  auto got = lines(out);
  ASSERT_EQ(got.size(), 4u) << out;
  EXPECT_TRUE(is_info_line(got[0], BANNER)) << got[0];
  EXPECT_TRUE(is_info_line(got[1], STARTING)) << got[1];
  EXPECT_TRUE(is_info_line(got[2], STOPPED)) << got[2];
  EXPECT_TRUE(is_info_line(got[3], FINAL)) << got[3];
}

class Notify : public ::testing::TestWithParam<const char*> {};

// READY=1 with the status once the start message is out, WATCHDOG=1 at
// half the announced interval (600 ms here) from the worker's checks, and
// STOPPING=1 on SIGTERM.
TEST_P(Notify, ReadyThenWatchdogThenStopping) {
  bool abstract = std::string(GetParam()) == "abstract";
  Listener listener(abstract ? unique_name("@tarn-notify")
                             : ::testing::TempDir() + unique_name("tarn-notify"));
  ASSERT_TRUE(listener.bound()) << listener.name();
  std::string out_path = ::testing::TempDir() + unique_name("tarn-notify-out");
  // A file for stdout: whatever it holds when READY arrives was written
  // before READY was sent.
  Child child({.args = {"server"},
               .env = {"NOTIFY_SOCKET=" + listener.name(), "WATCHDOG_USEC=600000"},
               .unset_env = {"WATCHDOG_PID"},
               .out = Stdout::File,
               .out_path = out_path});

  auto ready = listener.receive();
  ASSERT_TRUE(ready) << "no READY=1; stderr: " << child.err();
  EXPECT_EQ(ready->text, "READY=1\nSTATUS=server role");
  auto before_ready = lines(read_file(out_path));
  ASSERT_EQ(before_ready.size(), 2u);
  EXPECT_TRUE(is_info_line(before_ready[1], STARTING)) << before_ready[1];

  std::vector<Listener::Message> pings;
  while (pings.size() < 8) {
    auto ping = listener.receive();
    ASSERT_TRUE(ping) << "only " << pings.size() << " pings";
    ASSERT_EQ(ping->text, "WATCHDOG=1");
    pings.push_back(*ping);
  }
  // The sender waits 240 ms (half the interval less two 30 ms checks) by
  // its steady clock, so no gap is shorter whatever the load; load only
  // stretches gaps, so the shortest of seven shows the intended pace: not
  // every check (30 ms), and not the whole interval (600 ms).
  std::chrono::nanoseconds shortest = std::chrono::hours(1);
  for (std::size_t i = 1; i < pings.size(); ++i)
    shortest = std::min(shortest, pings[i].at - pings[i - 1].at);
  EXPECT_GE(shortest, 230ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(shortest).count() << " ms";
  EXPECT_LE(shortest, 500ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(shortest).count() << " ms";

  child.signal(SIGTERM);
  std::optional<Listener::Message> next;
  while ((next = listener.receive()) && next->text == "WATCHDOG=1") {
  }
  ASSERT_TRUE(next) << "no STOPPING=1";
  EXPECT_EQ(next->text, "STOPPING=1");
  auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->signalled);
  EXPECT_EQ(exit->code, 0);
  // The worker may still ping between the two, never anything else.
  for (const std::string& late : listener.drain()) EXPECT_EQ(late, "WATCHDOG=1");
  expect_a_normal_run(read_file(out_path));
  EXPECT_EQ(child.err(), "");
  std::remove(out_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Socket, Notify, ::testing::Values("path", "abstract"),
                         [](const auto& info) { return std::string(info.param); });

// WATCHDOG_PID is inherited by children: a value that is not our pid means
// the watchdog is somebody else's, and we never ping it. READY and STOPPING
// still go out.
class OtherWatchdogPid : public ::testing::TestWithParam<const char*> {};

TEST_P(OtherWatchdogPid, NoPings) {
  Listener listener(unique_name("@tarn-notify"));
  ASSERT_TRUE(listener.bound());
  // 60 ms: we would ping on every check.
  Child child({.args = {"server"},
               .env = {"NOTIFY_SOCKET=" + listener.name(), "WATCHDOG_USEC=60000",
                       std::string("WATCHDOG_PID=") + GetParam()}});
  auto ready = listener.receive();
  ASSERT_TRUE(ready) << child.err();
  EXPECT_EQ(ready->text, "READY=1\nSTATUS=server role");
  // Time for a few checks. A slow machine makes fewer, which weakens the
  // test but cannot fail it; there is no event for a ping that must not be.
  std::this_thread::sleep_for(300ms);
  child.signal(SIGTERM);
  auto exit = child.wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(listener.drain(), std::vector<std::string>{"STOPPING=1"});
  expect_a_normal_run(child.out());
}

INSTANTIATE_TEST_SUITE_P(Values, OtherWatchdogPid, ::testing::Values("1", "", "self"),
                         [](const auto& info) {
                           return *info.param ? std::string(info.param) : "empty";
                         });

// Nobody to tell: the run is what it is without a service manager. A
// manager that has gone, or never listened, is not ours to judge.
TEST(Notify, UnreachableSocketChangesNothing) {
  std::string closed = ::testing::TempDir() + unique_name("tarn-closed");
  Listener gone(closed);
  ASSERT_TRUE(gone.bound());
  gone.close();  // the file stays, nobody reads it
  std::string plain_file = ::testing::TempDir() + unique_name("tarn-plain");
  std::ofstream(plain_file) << "not a socket\n";
  const std::string values[] = {
      closed,
      plain_file,
      ::testing::TempDir() + unique_name("tarn-missing"),
      unique_name("@tarn-nobody"),
  };
  for (const std::string& value : values) {
    Child child({.args = {"server"}, .env = {"NOTIFY_SOCKET=" + value, "WATCHDOG_USEC=60000"}});
    ASSERT_TRUE(child.wait_for_stdout(STARTING)) << value << ": " << child.err();
    child.signal(SIGINT);
    auto exit = child.wait();
    ASSERT_TRUE(exit) << value;
    EXPECT_FALSE(exit->signalled) << value;
    EXPECT_EQ(exit->code, 0) << value;
    expect_a_normal_run(child.out());
    EXPECT_EQ(child.err(), "") << value;
  }
  std::remove(plain_file.c_str());
}

const std::string UNUSABLE_WARNING =
    "warning: NOTIFY_SOCKET is set but cannot be used, so the service manager will not hear that "
    "this service is ready: it is not an absolute path or an @name that fits a socket address\n";

// An address no socket can have: the manager would wait in vain for
// READY=1, so the operator is told why, once, on standard error; the run
// itself is unchanged.
TEST(Notify, UnusableAddressIsWarnedOf) {
  const std::string values[] = {"relative/notify", "/" + std::string(200, 'x'), ""};
  for (const std::string& value : values) {
    Child child({.args = {"server"}, .env = {"NOTIFY_SOCKET=" + value}});
    ASSERT_TRUE(child.wait_for_stdout(STARTING)) << value << ": " << child.err();
    child.signal(SIGINT);
    auto exit = child.wait();
    ASSERT_TRUE(exit) << value;
    EXPECT_EQ(exit->code, 0) << value;
    expect_a_normal_run(child.out());
    EXPECT_EQ(child.err(), UNUSABLE_WARNING) << value;
  }
}

// A fatal start with standard error on a stream socket, as the journal
// connects it, and JOURNAL_STREAM set to `journal_stream(err, other)`.
Result fatal_run_with_stderr_on_a_stream(
    const std::function<std::string(int err, int other)>& journal_stream,
    std::vector<std::string> env = {}) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error("socketpair");
  env.push_back("JOURNAL_STREAM=" + journal_stream(pair[1], pair[0]));
  Child child({.args = {"client"},
               .env = env,
               .unset_env = {"TARN_BACKTRACE"},
               .before_exec = [fd = pair[1]] { ::dup2(fd, 2); }});
  ::close(pair[1]);
  auto exit = child.wait();
  std::string err;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pair[0], buffer, sizeof buffer)) > 0)
    err.append(buffer, static_cast<std::size_t>(n));
  ::close(pair[0]);
  return {exit.value_or(Child::Exit{true, SIGKILL}), child.out(), err};
}

std::string identity(int fd) {
  struct stat s {};
  ::fstat(fd, &s);
  return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino);
}

std::string with_prefix(const std::string& text) {
  std::string out;
  for (const std::string& line : lines(text)) out += "<3>" + line + "\n";
  return out;
}

// JOURNAL_STREAM naming standard error itself puts the error priority on
// each line of the report; naming anything else changes no byte.
TEST(JournalStream, PrefixOnlyWhenItNamesStandardError) {
  // Not a Raspberry Pi: the client role ends in "GPIO setup problem".
  Result plain = run({.args = {"client"}, .unset_env = {"TARN_BACKTRACE", "JOURNAL_STREAM"}});
  ASSERT_EQ(plain.exit.code, 101);
  ASSERT_NE(plain.err.find("\nGPIO setup problem: UnknownModel\n"), std::string::npos) << plain.err;

  Result journal = fatal_run_with_stderr_on_a_stream([](int err, int) { return identity(err); });
  EXPECT_EQ(journal.exit.code, 101);
  EXPECT_EQ(journal.err, with_prefix(plain.err));
  EXPECT_EQ(lines(journal.out).size(), 1u) << journal.out;

  const std::function<std::string(int, int)> elsewhere[] = {
      [](int, int other) { return identity(other); },  // the other end: another inode
      [](int err, int) { return identity(err) + "0"; },
      [](int, int) { return std::string("0:0"); },
      [](int, int) { return std::string("not a stream"); },
      [](int, int) { return std::string(); },
  };
  for (const auto& value : elsewhere) {
    Result r = fatal_run_with_stderr_on_a_stream(value);
    EXPECT_EQ(r.exit.code, 101);
    EXPECT_EQ(r.err, plain.err);
  }

  // With a backtrace, its lines too.
  Result traced = fatal_run_with_stderr_on_a_stream([](int err, int) { return identity(err); },
                                                    {"TARN_BACKTRACE=1"});
  EXPECT_EQ(traced.exit.code, 101);
  EXPECT_TRUE(std::regex_match(traced.err, std::regex("(<3>[^\n]*\n)+"))) << traced.err;
  EXPECT_NE(traced.err.find("<3>stack backtrace:\n"), std::string::npos) << traced.err;
}

// In the journal the warning is filed as one.
TEST(JournalStream, WarningCarriesTheWarningPriority) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Child child({.args = {"server"},
               .env = {"NOTIFY_SOCKET=relative/notify", "JOURNAL_STREAM=" + identity(pair[1])},
               .before_exec = [fd = pair[1]] { ::dup2(fd, 2); }});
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
  EXPECT_EQ(err, "<4>" + UNUSABLE_WARNING);
}

// Outside a service manager nothing of this runs: not one socket, connect
// or send, at start-up or per check. With NOTIFY_SOCKET set the same trace
// shows the socket and the sends, so the filter does see them.
TEST(Notify, WithoutNotifySocketNoSystemCallOfIts) {
  auto strace_path = find_program("strace");
  if (!strace_path) TARN_CANNOT_RUN("strace is not installed (scripts/setup test installs it)");
  Listener listener(unique_name("@tarn-notify"));
  ASSERT_TRUE(listener.bound());
  const std::regex traced(R"(^\d+\s+(socket|connect|sendto|sendmsg)\()");
  for (bool notify : {false, true}) {
    std::string trace = ::testing::TempDir() + unique_name("tarn-notify-trace");
    ChildOptions options{.args = {"server"},
                         .env = {"WATCHDOG_USEC=60000",
                                 // LeakSanitizer cannot run under ptrace; leaks are not what
                                 // this trace is about.
                                 "ASAN_OPTIONS=detect_leaks=0"},
                         .unset_env = {"WATCHDOG_PID"},
                         .wrapper = {*strace_path, "-f", "-qq", "-o", trace, "-e",
                                     "trace=socket,connect,sendto,sendmsg"}};
    if (notify)
      options.env.push_back("NOTIFY_SOCKET=" + listener.name());
    else
      options.unset_env.push_back("NOTIFY_SOCKET");
    Child strace(std::move(options));
    ASSERT_TRUE(strace.wait_for_stdout(STARTING)) << strace.err();
    // Long enough for several 30 ms checks before the stop.
    std::this_thread::sleep_for(300ms);
    // strace keeps stop signals for itself; the program is its child.
    std::string proc =
        "/proc/" + std::to_string(strace.pid()) + "/task/" + std::to_string(strace.pid());
    pid_t program = 0;
    std::ifstream(proc + "/children") >> program;
    ASSERT_GT(program, 0);
    ::kill(program, SIGTERM);
    auto exit = strace.wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0) << strace.err();

    std::map<std::string, int> calls;
    std::ifstream in(trace);
    std::string line;
    std::smatch match;
    while (std::getline(in, line))
      if (std::regex_search(line, match, traced)) ++calls[match[1]];
    if (!notify) {
      EXPECT_TRUE(calls.empty()) << "socket " << calls["socket"] << ", connect " << calls["connect"]
                                 << ", sendto " << calls["sendto"] << ", sendmsg "
                                 << calls["sendmsg"];
    } else {
      EXPECT_EQ(calls["socket"], 1);
      EXPECT_GE(calls["sendto"], 3) << "READY, at least one ping and STOPPING";
    }
    std::remove(trace.c_str());
  }
}

}  // namespace
}  // namespace tarn::test
