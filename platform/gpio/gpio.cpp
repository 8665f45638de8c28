#include "platform/gpio/gpio.hpp"

#include <atomic>
#include <mutex>

#include "platform/gpio/chip.hpp"
#include "platform/gpio/window.hpp"
#include "platform/process/fatal.hpp"

namespace tarn {

struct GpioController::State {
  System system;
  SocFamily family;
  MappedWindow window;
  Fd chip;
  std::atomic<std::uint64_t> claimed{0};  // bit n: line n is claimed
};

static_assert(sizeof(std::uint64_t) * 8 >= 58, "a claim bit for every line of every family");

namespace {

// The process's one controller, if any handle to it is left.
std::mutex controller_lock;
std::weak_ptr<GpioController::State> controller_state;

std::uint64_t bit_of(std::uint8_t line) { return std::uint64_t{1} << line; }

}  // namespace

std::expected<GpioController, GpioError> GpioController::open() { return open_with(real_system()); }

std::expected<GpioController, GpioError> GpioController::open_with(const System& system) {
  std::lock_guard lock(controller_lock);
  if (auto existing = controller_state.lock()) return GpioController(std::move(existing));

  auto family = identify_board(system);
  if (!family) return std::unexpected(GpioError::unknown_model());
  auto window = open_window(system, *family);
  if (!window) return std::unexpected(window.error());
  auto chip = find_chip(system);
  if (!chip) return std::unexpected(chip.error());

  auto state = std::make_shared<State>(system, *family, std::move(*window), std::move(*chip));
  controller_state = state;
  return GpioController(std::move(state));
}

SocFamily GpioController::family() const { return state_->family; }

std::expected<GpioLine, GpioError> GpioController::claim(std::uint8_t line) {
  if (line >= line_count(state_->family))
    return std::unexpected(GpioError::pin_not_available(line));
  // One test-and-set, so two claims of a line never both succeed.
  if (state_->claimed.fetch_or(bit_of(line)) & bit_of(line))
    return std::unexpected(GpioError::pin_used(line));
  return GpioLine(state_, line);
}

GpioLine::~GpioLine() {
  if (state_) state_->claimed.fetch_and(~bit_of(line_));
}

InputLine GpioLine::configure_input(Pull pull) && {
  auto state = std::move(state_);  // the claim passes to the input
  auto earlier = make_input(state->window, state->family, line_);
  set_pull(state->window, state->family, line_, pull);
  return InputLine(std::move(state), line_, earlier, pull);
}

std::expected<void, GpioError> InputLine::set_edge_callback(Edge edge,
                                                            std::chrono::nanoseconds debounce,
                                                            Callback callback) {
  end_edge_watch();
  // The requester keeps the controller, and so the chip descriptor, alive
  // until the thread has made its request.
  LineRequester requester = [state = state_](gpio_v2_line_request& request) {
    return state->system.request_line(state->chip.get(), request);
  };
  auto watch = EdgeWatch::start(std::move(requester), make_line_request(line_, edge, debounce),
                                std::move(callback));
  if (!watch && watch.error().step == EdgeWatch::StartError::Step::Spawn) {
    // Fatal, and a fatal error on the main thread ends the process without
    // running this line's destructor: give the line back as found first.
    release();
    fatal(SPAWN_FAILED, watch.error().error.detail());
  }
  if (!watch) return std::unexpected(GpioError::io(watch.error().error));
  edge_.emplace(std::move(*watch));
  return {};
}

InputLine& InputLine::operator=(InputLine&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    line_ = other.line_;
    earlier_ = other.earlier_;
    pull_ = other.pull_;
    if (other.edge_) edge_.emplace(std::move(*other.edge_));
    other.edge_.reset();
  }
  return *this;
}

void InputLine::release() noexcept {
  if (!state_) return;  // moved from, or released already
  // The edge thread first: it closes the line request as it ends, and the
  // kernel, freeing the line, lets the pin controller driver reset the pin
  // (pinctrl-bcm2835 makes it an input). A function written back before
  // that would be undone; written after, it stays.
  end_edge_watch();
  if (earlier_) restore_function(state_->window, state_->family, line_, *earlier_);
  if (pull_ != Pull::Off) set_pull(state_->window, state_->family, line_, Pull::Off);
  state_->claimed.fetch_and(~bit_of(line_));
  state_.reset();
}

void InputLine::end_edge_watch() noexcept {
  if (!edge_) return;
  (void)edge_->stop();  // whatever ended the thread is of no further use
  edge_.reset();
}

}  // namespace tarn
