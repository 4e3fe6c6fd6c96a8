#pragma once
// The program's start: assembles the application shell with its services,
// the shared state and the command table, builds the configuration on a
// thread of its own, then runs the shell's event loop on the main thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/command_call.hpp"
#include "app/remembered_folder.hpp"
#include "commands/opener.hpp"
#include "config/application_context.hpp"

namespace velmarind::app {

// Takes over a page call and answers it, or returns false when the name is
// unknown, leaving the call to the shell's own rejection.
using CommandHandler = std::function<bool(CommandCall call)>;

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs until the window is closed; gives the process's exit code.
  virtual int run_event_loop() = 0;
};

// What start-up needs of the application shell. The GTK shell implements it
// (src/shell), so this library needs no window.
class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  // The dialogs open where the last accepted one was, kept in `last_folder`.
  virtual void install_dialog_service(std::shared_ptr<RememberedFolder> last_folder) = 0;
  virtual std::shared_ptr<commands::Opener> install_opener_service() = 0;
  virtual void register_command_handler(CommandHandler handler) = 0;
  // The error is the shell's own text.
  virtual std::expected<std::unique_ptr<Shell>, std::string> build(
      config::ApplicationContext context) = 0;
};

// The body of the configuration thread: config::run_context_thread with the
// executable's own asset table and icon.
using ContextThreadBody = std::function<config::ApplicationContext()>;

inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;
inline constexpr int STARTUP_FAILURE_EXIT_CODE = 101;

// Never returns: the process ends with the event loop's exit code, or with
// exit code 101 when the configuration thread or the shell fails.
[[noreturn]] void run_application(ShellBuilder& builder, const ContextThreadBody& context_thread);

}  // namespace velmarind::app
