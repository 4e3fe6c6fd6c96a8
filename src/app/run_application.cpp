#include "app/run_application.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "app/command_table.hpp"
#include "app/shared_state.hpp"
#include "commands/system.hpp"
#include "platform/text.hpp"

namespace velmarind::app {

namespace {

[[noreturn]] void stop_start_up(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(STARTUP_FAILURE_EXIT_CODE);
}

struct ContextThread {
  const ContextThreadBody* body = nullptr;
  std::optional<config::ApplicationContext> context;
};

void* context_thread_main(void* argument) {
  auto& thread = *static_cast<ContextThread*>(argument);
  try {
    thread.context = (*thread.body)();
  } catch (...) {
    // The configuration is made of constants: a fault here is a fault of
    // the program, and nothing sensible can start without it.
    stop_start_up("error al construir la configuración de la aplicación");
  }
  return nullptr;
}

config::ApplicationContext build_context_on_own_thread(const ContextThreadBody& body) {
  ContextThread thread{.body = &body, .context = std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_BYTES);
  pthread_t handle;
  const int created = pthread_create(&handle, &attributes, &context_thread_main, &thread);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    stop_start_up(fmt::format("no se pudo crear el hilo de configuración: {}", std::strerror(created)));
  }
  pthread_join(handle, nullptr);
  if (!thread.context) {
    stop_start_up("error al construir la configuración de la aplicación");
  }
  return std::move(*thread.context);
}

// The window has closed: a run in progress ends now instead of going on
// unseen. No further job starts, every helper program is killed and every
// half-written file removed. The log stays locked until the exit, so that a
// job interrupted here never writes a failure that is none (a line being
// written is finished first, waiting a second at most).
void end_work_in_progress(SharedState& state) {
  for (int tries = 0; !state.conversion_log->mutex.try_lock() && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  commands::cancel_conversion(*state.run_cancels);
  state.engine->end_all_work();
}

}  // namespace

void run_application(ShellBuilder& builder, const ContextThreadBody& context_thread) {
  auto state = std::make_shared<SharedState>();
  builder.install_dialog_service(state->dialog_folder);
  state->opener = builder.install_opener_service();

  builder.register_command_handler(
      [state](CommandCall call) { return dispatch_command(std::move(call), *state); });

  auto shell = builder.build(build_context_on_own_thread(context_thread));
  if (!shell) {
    stop_start_up("error al iniciar la aplicación: " + platform::quoted_form(shell.error()));
  }
  const int code = (*shell)->run_event_loop();
  end_work_in_progress(*state);
  // The shell goes next so that the web view's processes end cleanly and
  // keep the page's stored data; conversion threads may still be running,
  // so the process then ends without static destructors.
  shell->reset();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace velmarind::app
