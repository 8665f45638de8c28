#include "src/flow.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.hpp"
#include "platform/gpio/gpio.hpp"
#include "platform/process/fatal.hpp"
#include "platform/service/notify.hpp"
#include "platform/signals/termination.hpp"
#include "src/args.hpp"
#include "src/callbacks.hpp"
#include "src/messages.hpp"
#include "src/notice.hpp"
#include "src/ombrix.hpp"
#include "src/role.hpp"
#include "src/run_state.hpp"
#include "src/status.hpp"

namespace tarn {
namespace {

void print_usage() {
  std::string_view text = USAGE;
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fatal(PRINT_FAILED, last_system_error().detail());
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void main_flow(Runtime& runtime, std::span<char* const> args) {
  std::vector<Runtime::TaskHandle> tasks;

  logging_init(false);
  TARN_INFO(std::string(BANNER));

  Role role = parse_role(first_argument(args));
  if (role == Role::None) {
    print_usage();
    return;
  }

  auto state = AtomicRunState::create(RunState::Idle);
  // Null, at no cost, when no service manager is listening. One that is
  // named but cannot be reached gets a warning: a service that never says
  // it is ready would otherwise fail its start without a word of why.
  std::shared_ptr<const ServiceNotifier> service;
  if (auto found = ServiceNotifier::from_environment())
    service = std::move(*found);
  else
    report_warning(std::string(NOTIFY_UNUSABLE) + found.error());

  if (auto installed = install_termination_handler(termination_callback(state, service));
      !installed)
    fatal(HANDLER_FAILED, installed.error().diagnostic());

  // Declared in reverse order of release: the input goes before the
  // controller, and both before the run state reference.
  std::optional<GpioController> controller;
  std::optional<InputLine> input;
  std::string status = SERVER_STATUS;
  if (role == Role::Client) {
    auto callback = button_callback(state);
    auto opened = GpioController::open();
    if (!opened) fatal(GPIO_SETUP_FAILED, opened.error().diagnostic());
    controller = std::move(*opened);
    auto line = controller->claim(TEST_PIN);
    if (!line) fatal(PIN_GET_FAILED, line.error().diagnostic());
    input = std::move(*line).configure_input(Pull::Up);
    // A failed registration (the line another consumer's, among others)
    // only means no presses are seen; the run goes on, and only a service
    // manager is told, through the status the worker sends with READY=1,
    // which goes out after this: by then the kernel reports the button's
    // edges, or the status says why it does not.
    auto watching =
        input->set_edge_callback(Edge::Falling, std::chrono::milliseconds(5), std::move(callback));
    status = client_status(input->refusal(), watching);
    // Said once, after the set-up and before anything is logged of the
    // run, so that an operator who expected the register path (and the
    // earlier function put back at the stop) learns why it is not taken.
    // A line another consumer holds got no pull at all: nothing to say.
    if (controller->no_window() && !input->refusal())
      report_notice(no_window_notice(*controller->no_window()));
  }

  ServiceLink link;
  if (service) link = {service, status};
  tasks.push_back(runtime.spawn(run_worker(Ombrix{WORKER_LABEL, role}, state, std::move(link))));
  runtime.join_all(tasks);

  TARN_INFO(std::string(FINAL_LINE));

  input.reset();
  controller.reset();
  state.reset();
}

}  // namespace tarn
