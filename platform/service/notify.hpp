#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/fd.hpp"
#include "platform/process/system_error.hpp"

namespace tarn {

// What systemd hands a service of Type=notify (see sd_notify(3)).
inline constexpr const char* NOTIFY_SOCKET_ENV = "NOTIFY_SOCKET";
inline constexpr const char* WATCHDOG_USEC_ENV = "WATCHDOG_USEC";
inline constexpr const char* WATCHDOG_PID_ENV = "WATCHDOG_PID";

// The assignments this program sends. One datagram carries one or more of
// them, a line each.
inline constexpr std::string_view READY_MESSAGE = "READY=1";
inline constexpr std::string_view STOPPING_MESSAGE = "STOPPING=1";
inline constexpr std::string_view WATCHDOG_MESSAGE = "WATCHDOG=1";
inline constexpr std::string_view STATUS_KEY = "STATUS=";

// Why a NOTIFY_SOCKET that is set cannot be used.
inline constexpr std::string_view NOTIFY_BAD_ADDRESS =
    "it is not an absolute path or an @name that fits a socket address";
inline constexpr std::string_view NOTIFY_NO_SOCKET = "its socket cannot be made: ";

// The service manager's datagram socket.
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// NOTIFY_SOCKET's value: an absolute path, or an abstract name written with
// a leading '@'. nullopt for anything else (unset, empty, relative, longer
// than a socket address holds, or an address family other than AF_UNIX).
std::optional<NotifyAddress> parse_notify_socket(const char* value);

// The watchdog interval announced to the process `self`: WATCHDOG_USEC a
// positive decimal count of microseconds, and WATCHDOG_PID either unset or
// naming `self` (it is inherited by children, which must not ping for us).
std::optional<std::chrono::microseconds> parse_watchdog(const char* usec, const char* pid,
                                                        pid_t self);

// Our side of systemd's notification protocol, written from its
// documentation rather than linking libsystemd, which the fully static
// ARMv6 build cannot. Every message is one datagram, sent with the address
// each time; a failure is reported to the caller and otherwise ignored: the
// service manager's health is not ours to judge. Sending is thread-safe.
class ServiceNotifier {
 public:
  // From the environment: null when NOTIFY_SOCKET is unset, which costs
  // nothing, not even a system call, so a run outside a service manager is
  // exactly what it was before. Set, it opens the socket now, once, so
  // that no thread ever races to open it later; set but unusable, it is
  // the reason why (NOTIFY_BAD_ADDRESS, or NOTIFY_NO_SOCKET and the error),
  // for the caller to warn about.
  static std::expected<std::shared_ptr<const ServiceNotifier>, std::string> from_environment();

  static std::expected<ServiceNotifier, SystemError> open(
      const NotifyAddress& address, std::optional<std::chrono::microseconds> watchdog);

  // False when the datagram could not be sent.
  bool send(std::string_view message) const;

  // How often the manager expects WATCHDOG=1 at the latest, if it does.
  std::optional<std::chrono::microseconds> watchdog_interval() const { return watchdog_; }

 private:
  ServiceNotifier(Fd socket, const NotifyAddress& address,
                  std::optional<std::chrono::microseconds> watchdog)
      : socket_(std::move(socket)), address_(address), watchdog_(watchdog) {}

  Fd socket_;
  NotifyAddress address_;
  std::optional<std::chrono::microseconds> watchdog_;
};

// Decides when a loop that wakes every `tick` sends WATCHDOG=1. systemd
// advises pinging at least every half interval. A ping goes out on the
// first check that comes within two ticks of that half since the previous
// ping: one tick because the next check would be too late, and one more
// because every timer wait runs a little over its period (a hundred-odd
// of them make up 5 s). So pings stay within half an interval as long as
// the loop keeps its pace; a loop that stalls makes them late, as it
// should. The first check pings at once. No clock of its own: the caller
// brings the time.
class WatchdogPacer {
 public:
  using Clock = std::chrono::steady_clock;

  WatchdogPacer(std::chrono::microseconds interval, Clock::duration tick);

  // True when a ping is due at `now`; the ping is then counted as sent.
  bool due(Clock::time_point now);

 private:
  Clock::duration spacing_;
  std::optional<Clock::time_point> last_;
};

}  // namespace tarn
