#include "platform/gpio/gpio.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/gpio/chip.hpp"
#include "platform/gpio/window.hpp"
#include "platform/process/fatal.hpp"

namespace tarn {

struct GpioController::State {
  System system;
  SocFamily family;
  std::unique_ptr<RegisterBus> registers;  // null without a window
  std::optional<NoWindow> no_window;       // why there is none
  Fd chip;
  std::atomic<std::uint64_t> claimed{0};  // bit n: line n is claimed
};

static_assert(sizeof(std::uint64_t) * 8 >= 58, "a claim bit for every line of every family");

namespace {

// The process's one controller, if any handle to it is left.
std::mutex controller_lock;
std::weak_ptr<GpioController::State> controller_state;

std::uint64_t bit_of(std::uint8_t line) { return std::uint64_t{1} << line; }

// The line request's flag that has the kernel set `pull`.
std::uint64_t kernel_bias(Pull pull) {
  switch (pull) {
    case Pull::Off: return GPIO_V2_LINE_FLAG_BIAS_DISABLED;
    case Pull::Up: return GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    case Pull::Down: return GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
  }
  return 0;
}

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

  std::unique_ptr<RegisterBus> registers;
  std::optional<NoWindow> no_window;
  if (auto* mapped = std::get_if<MappedWindow>(&*window))
    registers = system.register_bus(std::make_unique<MappedWindow>(std::move(*mapped)));
  else
    no_window = std::get<NoWindow>(*window);
  auto state = std::make_shared<State>(system, *family, std::move(registers), std::move(no_window),
                                       std::move(*chip));
  controller_state = state;
  return GpioController(std::move(state));
}

SocFamily GpioController::family() const { return state_->family; }

const std::optional<NoWindow>& GpioController::no_window() const { return state_->no_window; }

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

namespace {

// Who holds the line the kernel just refused us, if it says: for the
// operator only, so a failure to ask is no more than an empty name.
LineRefusal refusal_of(const GpioController::State& state, std::uint8_t line, SystemError error) {
  LineRefusal refusal{error, {}};
  if (error.code != EBUSY) return refusal;
  if (auto info = state.system.line_info(state.chip.get(), line); info && info->used)
    refusal.holder = std::move(info->consumer);
  return refusal;
}

}  // namespace

InputLine GpioLine::configure_input(Pull pull) && {
  auto state = std::move(state_);  // the claim passes to the input
  if (!state->registers) {
    // Nothing to read or write: the kernel sets the pull as it grants the
    // line, and the pin controller driver makes the pin an input.
    std::uint64_t bias = kernel_bias(pull);
    gpio_v2_line_request request = make_line_request(line_, bias);
    auto granted = state->system.request_line(state->chip.get(), request);
    if (!granted) {
      LineRefusal refusal = refusal_of(*state, line_, granted.error());
      return InputLine(std::move(state), line_, std::move(refusal));
    }
    auto owned = std::make_shared<const Fd>(std::move(*granted));
    return InputLine(std::move(state), line_, std::move(owned), std::nullopt, pull, bias);
  }
  // Read before the request: the pin controller driver makes the pin an
  // input as it grants the line, so afterwards the earlier function is gone.
  SavedFunction before = read_function(*state->registers, state->family, line_);
  // The request is the one way to learn that the line is ours that leaves
  // no moment between asking and having: the kernel grants it to one
  // consumer only. Until it has, no register of the line is touched, since
  // the line may be a driver's (1-Wire on GPIO 4) or another program's.
  gpio_v2_line_request request = make_line_request(line_, 0);
  auto granted = state->system.request_line(state->chip.get(), request);
  if (!granted) {
    LineRefusal refusal = refusal_of(*state, line_, granted.error());
    return InputLine(std::move(state), line_, std::move(refusal));
  }
  // Normally the driver has made it an input already; a chip whose driver
  // leaves the pin's function alone gets it here.
  (void)make_input(*state->registers, state->family, line_);
  set_pull(*state->registers, state->family, line_, pull);
  std::optional<SavedFunction> earlier;
  if (!is_plain_input(before)) earlier = before;
  auto owned = std::make_shared<const Fd>(std::move(*granted));
  return InputLine(std::move(state), line_, std::move(owned), earlier, pull, 0);
}

std::expected<void, GpioError> InputLine::set_edge_callback(Edge edge,
                                                            std::chrono::nanoseconds debounce,
                                                            Callback callback) {
  end_edge_watch();
  if (!request_) return std::unexpected(GpioError::io(refusal_ ? refusal_->error : SystemError{}));
  // Edges are switched on here, before this returns, rather than by the
  // thread: from now on the kernel queues every press, so none is lost
  // while the thread is still starting and the caller already reports
  // that the button is watched.
  gpio_v2_line_config config = make_edge_config(edge, debounce, bias_);
  if (auto configured = state_->system.configure_line(request_->get(), config); !configured)
    return std::unexpected(GpioError::io(configured.error()));
  auto watch = EdgeWatch::start(request_, std::move(callback));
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
    request_ = std::move(other.request_);
    earlier_ = other.earlier_;
    pull_ = other.pull_;
    bias_ = other.bias_;
    refusal_ = std::move(other.refusal_);
    if (other.edge_) edge_.emplace(std::move(*other.edge_));
    other.edge_.reset();
  }
  return *this;
}

void InputLine::release() noexcept {
  if (!state_) return;  // moved from, or released already
  // The edge thread first, so that no callback runs on a line being put
  // back.
  end_edge_watch();
  if (request_) {
    // The pull while the request still makes the line ours; the kernel
    // leaves the pull alone when it frees a line. Without a window that
    // takes the kernel too: the request reconfigured with its bias off,
    // once; if the kernel refuses, there is no other way, and the line is
    // given back all the same.
    if (pull_ != Pull::Off && state_->registers) {
      set_pull(*state_->registers, state_->family, line_, Pull::Off);
    } else if (pull_ != Pull::Off) {
      gpio_v2_line_config off = make_input_config(GPIO_V2_LINE_FLAG_BIAS_DISABLED);
      (void)state_->system.configure_line(request_->get(), off);
    }
    // Closing the request ends the kernel's hold on the line, and the pin
    // controller driver, freeing it, may make the pin an input
    // (pinctrl-bcm2835 does): a function written back before that would be
    // undone. Written after, it stays, unless another consumer has taken
    // the line in the meantime, whose pin it then is. The line info answers
    // for the moment it is asked only: a consumer that requests the line
    // between that answer and the restore below still gets its pin
    // rewritten. The kernel offers no way to close that window: while
    // this request holds the line, freeing it would undo the restore, and
    // once it is free anyone may take it.
    request_.reset();
    if (earlier_) {
      auto info = state_->system.line_info(state_->chip.get(), line_);
      if (info && !info->used)
        restore_function(*state_->registers, state_->family, line_, *earlier_);
    }
  }
  state_->claimed.fetch_and(~bit_of(line_));
  state_.reset();
}

void InputLine::end_edge_watch() noexcept {
  if (!edge_) return;
  (void)edge_->stop();  // whatever ended the thread is of no further use
  edge_.reset();
}

}  // namespace tarn
