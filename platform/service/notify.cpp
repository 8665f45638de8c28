#include "platform/service/notify.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tarn {
namespace {

// A positive decimal number that uses the whole of `text`.
template <typename T>
std::optional<T> positive_number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value <= 0)
    return std::nullopt;
  return value;
}

}  // namespace

std::optional<NotifyAddress> parse_notify_socket(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text = value;
  NotifyAddress result;
  result.address.sun_family = AF_UNIX;
  constexpr std::size_t capacity = sizeof result.address.sun_path;
  const auto base = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path));
  if (text.size() > 1 && text.front() == '@') {
    // Abstract: a NUL, then the name, its length given by the address
    // length alone (no terminating NUL).
    if (text.size() > capacity) return std::nullopt;
    result.address.sun_path[0] = '\0';
    std::memcpy(result.address.sun_path + 1, text.data() + 1, text.size() - 1);
    result.length = base + static_cast<socklen_t>(text.size());
    return result;
  }
  if (text.size() > 1 && text.front() == '/') {
    // A path, with the NUL that ends it.
    if (text.size() + 1 > capacity) return std::nullopt;
    std::memcpy(result.address.sun_path, text.data(), text.size());
    result.length = base + static_cast<socklen_t>(text.size() + 1);
    return result;
  }
  return std::nullopt;
}

std::optional<std::chrono::microseconds> parse_watchdog(const char* usec, const char* pid,
                                                        pid_t self) {
  if (usec == nullptr) return std::nullopt;
  auto interval = positive_number<std::uint64_t>(usec);
  // An interval the steady clock cannot count (some 292 years) is as good
  // as none, and would overflow the pacer's arithmetic.
  using std::chrono::microseconds;
  constexpr auto longest =
      std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::duration::max());
  if (!interval || *interval > static_cast<std::uint64_t>(longest.count())) return std::nullopt;
  if (pid != nullptr) {
    auto named = positive_number<pid_t>(pid);
    if (!named || *named != self) return std::nullopt;
  }
  return microseconds(static_cast<microseconds::rep>(*interval));
}

std::expected<std::shared_ptr<const ServiceNotifier>, std::string>
ServiceNotifier::from_environment() {
  const char* value = std::getenv(NOTIFY_SOCKET_ENV);
  if (value == nullptr) return nullptr;
  auto address = parse_notify_socket(value);
  if (!address) return std::unexpected(std::string(NOTIFY_BAD_ADDRESS));
  // getpid(2) only when it decides something.
  const char* pid = std::getenv(WATCHDOG_PID_ENV);
  auto watchdog =
      parse_watchdog(std::getenv(WATCHDOG_USEC_ENV), pid, pid != nullptr ? ::getpid() : 0);
  auto notifier = open(*address, watchdog);
  if (!notifier) return std::unexpected(std::string(NOTIFY_NO_SOCKET) + notifier.error().detail());
  return std::make_shared<const ServiceNotifier>(std::move(*notifier));
}

std::expected<ServiceNotifier, SystemError> ServiceNotifier::open(
    const NotifyAddress& address, std::optional<std::chrono::microseconds> watchdog) {
  // Close-on-exec: a program this one started must not speak for it.
  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(last_system_error());
  return ServiceNotifier(std::move(socket), address, watchdog);
}

bool ServiceNotifier::send(std::string_view message) const {
  // MSG_NOSIGNAL: a manager gone away must not raise SIGPIPE (ignored here
  // anyway, but the sender should not depend on that). MSG_DONTWAIT: a
  // manager that stops reading must not stall the worker's loop.
  for (;;) {
    ssize_t sent =
        ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address_.address), address_.length);
    if (sent >= 0) return static_cast<std::size_t>(sent) == message.size();
    if (errno != EINTR) return false;
  }
}

WatchdogPacer::WatchdogPacer(std::chrono::microseconds interval, Clock::duration tick) {
  auto half = std::chrono::duration_cast<Clock::duration>(interval / 2);
  spacing_ = std::max(Clock::duration::zero(), half - 2 * tick);
}

bool WatchdogPacer::due(Clock::time_point now) {
  if (last_ && now - *last_ < spacing_) return false;
  last_ = now;
  return true;
}

}  // namespace tarn
