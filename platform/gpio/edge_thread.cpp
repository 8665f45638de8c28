#include "platform/gpio/edge_thread.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace tarn {
namespace {

// Room for a burst of edges the callback has not caught up with yet.
constexpr std::uint32_t EVENT_BUFFER_SIZE = 1024;

std::uint64_t edge_flags(Edge edge) {
  switch (edge) {
    case Edge::Rising: return GPIO_V2_LINE_FLAG_EDGE_RISING;
    case Edge::Falling: return GPIO_V2_LINE_FLAG_EDGE_FALLING;
    case Edge::Both: return GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
  }
  return 0;
}

std::uint32_t debounce_us(std::chrono::nanoseconds debounce) {
  if (debounce.count() <= 0) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(debounce);
  auto rest = debounce - seconds;
  auto us = static_cast<std::uint64_t>(seconds.count()) * 1'000'000 +
            static_cast<std::uint64_t>(rest.count()) / 1000;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(us, std::numeric_limits<std::uint32_t>::max()));
}

enum Source : std::uint32_t { STOP = 0, LINE = 1 };

std::expected<void, SystemError> watch(int epoll_fd, int fd, Source source) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = source;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) < 0)
    return std::unexpected(last_system_error());
  return {};
}

}  // namespace

gpio_v2_line_request make_line_request(std::uint8_t line, std::uint64_t bias) {
  gpio_v2_line_request request;
  std::memset(&request, 0, sizeof request);  // the kernel rejects non-zero padding
  request.offsets[0] = line;
  request.num_lines = 1;
  static_assert(sizeof LINE_CONSUMER == 6 && sizeof LINE_CONSUMER <= sizeof request.consumer);
  std::memcpy(request.consumer, LINE_CONSUMER, sizeof LINE_CONSUMER);
  request.config.flags = GPIO_V2_LINE_FLAG_INPUT | bias;
  request.event_buffer_size = EVENT_BUFFER_SIZE;
  return request;
}

gpio_v2_line_config make_input_config(std::uint64_t bias) {
  gpio_v2_line_config config;
  std::memset(&config, 0, sizeof config);
  config.flags = GPIO_V2_LINE_FLAG_INPUT | bias;
  return config;
}

gpio_v2_line_config make_edge_config(Edge edge, std::chrono::nanoseconds debounce,
                                     std::uint64_t bias) {
  gpio_v2_line_config config = make_input_config(bias);
  config.flags |= edge_flags(edge);
  config.num_attrs = 1;
  config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
  config.attrs[0].attr.debounce_period_us = debounce_us(debounce);
  config.attrs[0].mask = 1;  // bit 0: the request's only line
  return config;
}

std::expected<void, SystemError> watch_edges(int line_fd, int stop_fd,
                                             const EdgeCallback& callback) {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return std::unexpected(last_system_error());
  if (auto added = watch(epoll.get(), stop_fd, STOP); !added) return added;
  if (auto added = watch(epoll.get(), line_fd, LINE); !added) return added;

  for (;;) {
    epoll_event ready[2];
    int count = ::epoll_wait(epoll.get(), ready, 2, -1);
    // A stop and continue of the process (Ctrl-Z, then fg) fails the wait
    // with EINTR even where no handler is installed. Only the stop signal
    // ends the watch, so an interrupted wait is simply waited again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(last_system_error());
    bool line_ready = false;
    for (int i = 0; i < count; ++i) {
      if (ready[i].data.u32 == STOP) return {};
      line_ready = true;
    }
    if (!line_ready) continue;
    // One record per wait: a queued event keeps the line readable, and the
    // stop signal gets its chance between any two callbacks.
    gpio_v2_line_event event;
    ssize_t got = ::read(line_fd, &event, sizeof event);
    if (got < 0) return std::unexpected(last_system_error());
    if (got != static_cast<ssize_t>(sizeof event)) return std::unexpected(SystemError{EIO});
    callback(event);
  }
}

std::expected<EdgeWatch, EdgeWatch::StartError> EdgeWatch::start(std::shared_ptr<const Fd> line,
                                                                 EdgeCallback callback) {
  int raw = ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  if (raw < 0)
    return std::unexpected(StartError{StartError::Step::StopSignal, last_system_error()});
  auto stop = std::make_shared<Fd>(raw);
  auto outcome = std::make_shared<std::optional<Outcome>>();

  auto body = [line = std::move(line), stop, callback = std::move(callback), outcome]() mutable {
    Outcome result = watch_edges(line->get(), stop->get(), callback);
    // Released before the end becomes visible, so a joiner finds the
    // callback (and whatever it holds) gone.
    callback = nullptr;
    *outcome = result;
  };
  auto thread = spawn_thread(ThreadOptions{"", ThreadRole::Plain}, std::move(body));
  if (!thread) return std::unexpected(StartError{StartError::Step::Spawn, thread.error()});
  return EdgeWatch(std::move(stop), std::move(*thread), std::move(outcome));
}

std::optional<EdgeWatch::Outcome> EdgeWatch::stop() {
  if (!thread_.joinable()) return std::nullopt;
  std::uint64_t one = 1;
  if (::write(stop_->get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // Without a stop signal a join could wait forever; the thread keeps its
    // own reference to the eventfd and runs on until the process exits.
    thread_.detach();
    stop_.reset();
    return std::nullopt;
  }
  Thread::End end = thread_.join();
  stop_.reset();
  if (end == Thread::End::Fatal) return std::nullopt;
  return *outcome_;
}

}  // namespace tarn
