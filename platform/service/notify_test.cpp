/*
 * Checks how the notify socket address and the watchdog variables are parsed, how messages reach a
 * socket, and when watchdog pings fall due. The socket tests bind a Listener through
 * parse_notify_socket, the same parser that supplies the notifier's address, and then read back
 * what the notifier sent. Sender and receiver share one thread, so a message waits in the kernel's
 * queue until receive() takes it. The environment test changes variables of the whole process. The
 * pacer tests pass in invented time points and never sleep.
 */
#include "platform/service/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarn {
namespace {

using namespace std::chrono_literals;

std::string sun_path_of(const NotifyAddress& a) {
  // The length decides how many bytes count, so NULs at the start or end survive:
  // "/run/systemd/notify" is 19 characters and yields 20 bytes with its terminator.
  return {a.address.sun_path, a.length - offsetof(sockaddr_un, sun_path)};
}

TEST(NotifySocket, Parsing) {
  const std::string longest_path = "/" + std::string(106, 'p');      // and its NUL: 108 bytes
  const std::string longest_abstract = "@" + std::string(107, 'a');  // a NUL and 107: 108 bytes
  struct Case {
    const char* value;
    std::optional<std::string> sun_path;  // nullopt: not usable
  };
  // A path is expected with its trailing NUL, an abstract name with a leading NUL in place of '@'
  // and no terminator. The literals with embedded NULs need explicit lengths, because a string
  // built from a bare pointer would stop at the first NUL.
  const Case cases[] = {
      {"/run/systemd/notify", std::string("/run/systemd/notify\0", 20)},
      {"@/org/freedesktop/systemd1/notify", std::string("\0/org/freedesktop/systemd1/notify", 33)},
      {"@x", std::string("\0x", 2)},
      {longest_path.c_str(), longest_path + '\0'},
      {longest_abstract.c_str(), '\0' + longest_abstract.substr(1)},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"@", std::nullopt},
      {"/", std::nullopt},
      {"run/systemd/notify", std::nullopt},
      {"vsock:2:1234", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_notify_socket(c.value);
    std::string shown = c.value ? std::string(c.value).substr(0, 40) : "(unset)";
    // A mismatch must end the test here: past this line both optionals are known to agree, so the
    // expected path can be dereferenced whenever parsing succeeded.
    ASSERT_EQ(parsed.has_value(), c.sun_path.has_value()) << shown;
    if (!parsed) continue;
    EXPECT_EQ(parsed->address.sun_family, AF_UNIX);
    EXPECT_EQ(sun_path_of(*parsed), *c.sun_path) << shown;
  }
  // One byte past the limit in both forms: 108 characters plus a NUL, and a NUL plus 108
  // characters, are 109 bytes each.
  const std::string too_long_path = longest_path + "p";
  const std::string too_long_abstract = longest_abstract + "a";
  EXPECT_FALSE(parse_notify_socket(too_long_path.c_str()));
  EXPECT_FALSE(parse_notify_socket(too_long_abstract.c_str()));
}

TEST(Watchdog, Parsing) {
  constexpr pid_t self = 4242;
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> expected;
  };
  // A null pid accepts the interval for whichever process asks, while an empty pid is refused. The
  // upper bound comes from 64-bit nanoseconds: 9223372036854775 us is 9223372036854775000 ns, just
  // below the maximum of 9223372036854775807, and one microsecond more exceeds it.
  const Case cases[] = {
      {"10000000", nullptr, 10s},
      {"1", nullptr, 1us},
      {"10000000", "4242", 10s},
      {"10000000", "4243", std::nullopt},  // a child's inherited variables
      {"10000000", "1", std::nullopt},
      {"10000000", "", std::nullopt},
      {"10000000", "pid", std::nullopt},
      {"10000000", "4242x", std::nullopt},
      {"10000000", "-4242", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "4242", std::nullopt},
      {"", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-1", nullptr, std::nullopt},
      {"+10", nullptr, std::nullopt},
      {"10s", nullptr, std::nullopt},
      {" 10", nullptr, std::nullopt},
      {"ten", nullptr, std::nullopt},
      {"18446744073709551616", nullptr, std::nullopt},
      {"9223372036854775", nullptr,
       std::chrono::microseconds(9223372036854775)},  // the clock's longest
      {"9223372036854776", nullptr, std::nullopt},    // more than the steady clock counts
      {"18446744073709551615", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_watchdog(c.usec, c.pid, self);
    EXPECT_EQ(parsed, c.expected) << (c.usec ? c.usec : "(unset)") << " / "
                                  << (c.pid ? c.pid : "(unset)");
  }
}

// A datagram socket bound where a service manager would listen.
class Listener {
 public:
  // A constructor cannot return failure, so a bad name or a failed bind leaves the socket empty
  // and callers must check ok() first.
  explicit Listener(std::string name) : name_(std::move(name)) {
    auto address = parse_notify_socket(name_.c_str());
    if (!address) return;
    // Binding to a path that already exists fails, even if the file is a leftover. Abstract names
    // have no file to remove.
    if (name_[0] == '/') ::unlink(name_.c_str());
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address->address),
               address->length) != 0)
      socket_.reset();
  }
  ~Listener() {
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool ok() const { return socket_.valid(); }
  const std::string& name() const { return name_; }
  // Closing leaves the socket file in place until the destructor, which gives a path that exists
  // but has no receiver.
  void close() { socket_.reset(); }

  // The next datagram, or nullopt when none comes within the timeout.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s) {
    pollfd p{socket_.get(), POLLIN, 0};
    // Zero means the timeout passed and -1 an error; both count as no datagram, so a lost message
    // fails a test instead of hanging it.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    // Built from the received length, so an empty datagram gives an empty string, distinct from
    // nullopt.
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  Fd socket_;
};

std::string unique_name(const char* kind) {
  // The counter separates names within one process and the pid separates test processes running at
  // the same time.
  static int counter = 0;
  return std::string(kind) + "tarn-notify-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++);
}

TEST(ServiceNotifier, SendsEachMessageAsOneDatagram) {
  for (std::string name : {::testing::TempDir() + unique_name(""), unique_name("@")}) {
    Listener listener(name);
    ASSERT_TRUE(listener.ok()) << name;
    auto notifier = ServiceNotifier::open(*parse_notify_socket(name.c_str()), std::nullopt);
    ASSERT_TRUE(notifier) << notifier.error().detail();
    // Both messages are sent before either is read, so two sends merged into one datagram, or one
    // split at its newline, would show up below.
    EXPECT_TRUE(notifier->send("READY=1\nSTATUS=server role"));
    EXPECT_TRUE(notifier->send(WATCHDOG_MESSAGE));
    EXPECT_EQ(listener.receive(), "READY=1\nSTATUS=server role") << name;
    EXPECT_EQ(listener.receive(), "WATCHDOG=1") << name;
  }
}

// Nobody listening is the manager's business: the send reports it and
// nothing else happens.
TEST(ServiceNotifier, SendToNobodyFailsQuietly) {
  std::string gone = ::testing::TempDir() + unique_name("");
  Listener closed(gone);
  ASSERT_TRUE(closed.ok());
  closed.close();  // the file stays, nobody reads it
  // Three ways to have no receiver: a socket file whose owner closed it, a path that was never
  // created, and an abstract name nobody bound. Opening must succeed for all three; only the send
  // fails.
  for (std::string name : {gone, ::testing::TempDir() + unique_name(""), unique_name("@")}) {
    auto notifier = ServiceNotifier::open(*parse_notify_socket(name.c_str()), std::nullopt);
    ASSERT_TRUE(notifier);
    EXPECT_FALSE(notifier->send(READY_MESSAGE)) << name;
  }
}

TEST(ServiceNotifier, FromTheEnvironment) {
  Listener listener(unique_name("@"));
  ASSERT_TRUE(listener.ok());
  const std::string self = std::to_string(::getpid());
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
  struct Case {
    const char* socket;
    const char* usec;
    const char* pid;
    bool made;
    std::optional<std::chrono::microseconds> watchdog;
    std::optional<std::string_view> problem;  // set but unusable: why
  };
  // Three outcomes are told apart: an unset socket gives a null notifier without an error, an
  // unusable one gives the problem text, and a good one gives a notifier. A watchdog pid naming
  // another process drops only the interval, not the notifier.
  const Case cases[] = {
      {nullptr, "600000", nullptr, false, std::nullopt, std::nullopt},  // unset: silence
      {"", "600000", nullptr, false, std::nullopt, NOTIFY_BAD_ADDRESS},
      {"run/notify", nullptr, nullptr, false, std::nullopt, NOTIFY_BAD_ADDRESS},
      {too_long.c_str(), nullptr, nullptr, false, std::nullopt, NOTIFY_BAD_ADDRESS},
      {listener.name().c_str(), nullptr, nullptr, true, std::nullopt, std::nullopt},
      {listener.name().c_str(), "600000", nullptr, true, 600ms, std::nullopt},
      {listener.name().c_str(), "600000", self.c_str(), true, 600ms, std::nullopt},
      {listener.name().c_str(), "600000", "1", true, std::nullopt, std::nullopt},
  };
  // Null removes the variable rather than emptying it, since unset and empty have different
  // results and a value from the previous case must not linger.
  auto set = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket ? c.socket : "(unset)");
    set(NOTIFY_SOCKET_ENV, c.socket);
    set(WATCHDOG_USEC_ENV, c.usec);
    set(WATCHDOG_PID_ENV, c.pid);
    auto found = ServiceNotifier::from_environment();
    ASSERT_EQ(found.has_value(), !c.problem);
    if (!found) {
      EXPECT_EQ(found.error(), *c.problem);
      continue;
    }
    auto notifier = *found;
    ASSERT_EQ(notifier != nullptr, c.made);
    if (!notifier) continue;
    EXPECT_EQ(notifier->watchdog_interval(), c.watchdog) << (c.pid ? c.pid : "(unset)");
    EXPECT_TRUE(notifier->send(STOPPING_MESSAGE));
    // Reading the message here also empties the queue, so the next case cannot receive this one's
    // datagram.
    EXPECT_EQ(listener.receive(), "STOPPING=1");
  }
  for (const char* name : {NOTIFY_SOCKET_ENV, WATCHDOG_USEC_ENV, WATCHDOG_PID_ENV}) unsetenv(name);
}

// Checks on a 30 ms beat, each wait running over a little as timers do:
// pings never further apart than half the interval, and not on every check
// when half the interval spans several.
TEST(WatchdogPacer, PingsWithinHalfTheIntervalOnTheLoopsOwnBeat) {
  constexpr auto tick = 30ms;
  struct Case {
    std::chrono::microseconds interval;
    std::chrono::milliseconds expected_gap;
  };
  // The gaps fit the first check at least half the interval less two ticks after the last ping.
  // For 10 s that is 5000 - 60 = 4940 ms, reached at check 165, 4950 ms; for 600 ms it is 300 - 60
  // = 240 ms, exactly check 8. At 1 us the beat itself is the limit, as a ping can come no sooner
  // than the next check.
  const Case cases[] = {
      {10s, 4950ms},  // 165 checks
      {600ms, 240ms},
      {100ms, 30ms},  // half the interval is under three checks: every one
      {1us, 30ms},
  };
  for (const Case& c : cases) {
    WatchdogPacer pacer(c.interval, tick);
    WatchdogPacer::Clock::time_point start{};
    std::vector<WatchdogPacer::Clock::time_point> pings;
    // The ten extra ticks matter for the tiny intervals: four times 1 us alone would allow a
    // single check, too few to measure a gap.
    for (auto now = start; now < start + 4 * c.interval + 10 * tick; now += tick)
      if (pacer.due(now)) pings.push_back(now);
    ASSERT_GE(pings.size(), 3u);
    EXPECT_EQ(pings.front(), start) << "the first check pings";
    for (std::size_t i = 1; i < pings.size(); ++i)
      EXPECT_EQ(pings[i] - pings[i - 1], c.expected_gap) << c.interval.count() << " us";
  }
  // Waits that overrun by up to a tenth of the period still keep pings
  // within half the interval.
  for (std::chrono::milliseconds interval : {600ms, 2000ms, 10000ms, 60000ms}) {
    for (std::chrono::microseconds overrun : {0us, 300us, 1000us, 3000us}) {
      WatchdogPacer pacer(interval, tick);
      WatchdogPacer::Clock::time_point start{};
      std::optional<WatchdogPacer::Clock::time_point> last;
      int pings = 0;
      // The step is the real time between checks, up to 33 ms here. At 600 ms the eighth check
      // then falls at 264 ms, still within the 300 ms allowed.
      for (auto now = start; now < start + 3 * interval; now += tick + overrun) {
        if (!pacer.due(now)) continue;
        if (last) {
          EXPECT_LE(now - *last, interval / 2)
              << interval.count() << " ms, " << overrun.count() << " us";
          EXPECT_GT(now - *last, tick + overrun) << "pinged on every check";
        }
        last = now;
        ++pings;
      }
      // Three intervals hold six halves, so gaps of at most half give at least six pings. This
      // also catches a pacer that goes silent, which the gap checks alone would miss.
      EXPECT_GE(pings, 6);
    }
  }
}

// A check that comes late pings at once, and the spacing counts from it.
TEST(WatchdogPacer, LateCheckPingsAndRestartsTheSpacing) {
  WatchdogPacer pacer(600ms, 30ms);
  WatchdogPacer::Clock::time_point t{};
  EXPECT_TRUE(pacer.due(t));
  EXPECT_FALSE(pacer.due(t + 239ms));
  EXPECT_TRUE(pacer.due(t + 2s));
  // Spacing kept on the original 240 ms grid would have pinged by 2160 ms, so a refusal at 2239 ms
  // shows that it counts from the late ping at 2000 ms.
  EXPECT_FALSE(pacer.due(t + 2s + 239ms));
  EXPECT_TRUE(pacer.due(t + 2s + 240ms));
}

}  // namespace
}  // namespace tarn
