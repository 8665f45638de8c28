#include "platform/process/fatal.hpp"
#include "platform/process/startup.hpp"
#include "src/flow.hpp"
#include "src/runtime.hpp"

int main(int argc, char** argv) {
  tarn::prepare_process();
  tarn::OverflowGuard guard;

  auto runtime = tarn::Runtime::build();
  if (!runtime) tarn::fatal(tarn::RUNTIME_BUILD_FAILED, runtime.error());
  // A fatal error on this thread stops the workers before the process ends.
  tarn::set_main_fatal_hook([rt = runtime->get()] { rt->shutdown(); });

  tarn::main_flow(**runtime, {argv, static_cast<std::size_t>(argc)});

  tarn::set_main_fatal_hook(nullptr);
  (*runtime)->shutdown();
  return 0;
}
