#include "app/command_table.hpp"

#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "commands/conflicts.hpp"
#include "commands/convert.hpp"
#include "commands/records.hpp"
#include "commands/scan.hpp"
#include "commands/system.hpp"
#include "platform/text.hpp"

namespace velmarind::app {

namespace {

constexpr std::string_view NULL_REPLY = "null";
constexpr std::string_view NO_OPENER = "No hay un servicio para abrir archivos";

Reply null_or_error(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return std::string(NULL_REPLY);
}

// Runs the task on a blocking worker of its own and answers with its reply;
// a fault that escapes the task becomes the failure text naming it.
void run_as_task(std::string_view task, CommandCall call, std::function<Reply(const CommandCall&)> body) {
  auto work = [name = std::string(task), call = std::move(call), body = std::move(body)]() mutable {
    Reply reply;
    try {
      reply = body(call);
    } catch (const std::exception& fault) {
      reply = std::unexpected(task_failure_text(name, fault.what()));
    } catch (...) {
      reply = std::unexpected(task_failure_text(name, "falla sin mensaje"));
    }
    call.reply(std::move(reply));
  };
  // The call travels into the thread with the work; keep a way to answer
  // should the thread not start.
  auto reply = call.reply;
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::exception& fault) {
    reply(std::unexpected(task_failure_text(task, fault.what())));
  }
}

// The `onEvent` argument: a reference "__CHANNEL__:<id>" to one of the
// shell's channels.
std::expected<std::shared_ptr<commands::Channel>, commands::ArgumentError> read_channel(const CommandCall& call) {
  constexpr std::string_view command = "start_conversion";
  constexpr std::string_view key = "onEvent";
  auto text = commands::read_argument(call.arguments, command, key, commands::read_text);
  if (!text) return std::unexpected(std::move(text.error()));
  auto refuse = [&] {
    return std::unexpected(commands::ArgumentError{
        std::string(key), std::string(command),
        fmt::format("expected a channel reference, got {}", platform::quoted_form(*text))});
  };
  auto id = channel_reference_id(*text);
  if (!id) return refuse();
  auto channel = call.resolve_channel ? call.resolve_channel(*id) : nullptr;
  if (!channel) return refuse();
  return channel;
}

Reply start_conversion_task(const CommandCall& call, const SharedState& state) {
  auto request = commands::read_start_conversion_request(call.arguments);
  if (!request) return std::unexpected(request.error().text());
  auto channel = read_channel(call);
  if (!channel) return std::unexpected(channel.error().text());
  commands::ConversionSharedState run_state{
      state.cancel_flag,
      [last = state.last_output_directory](const std::filesystem::path& folder) { last->remember(folder); },
      state.claimed_output_paths, state.run_slot, state.engine, state.conversion_log};
  return null_or_error(commands::start_conversion(std::move(*request), std::move(*channel), run_state));
}

Reply get_system_info() {
  auto written = commands::write_system_info(commands::get_system_info());
  if (!written) return std::unexpected(written.error().message);
  return std::move(*written);
}

Reply open_output_directory(const SharedState& state) {
  const std::optional<std::filesystem::path> last = state.last_output_directory->get();
  if (!state.opener) return std::unexpected(std::string(NO_OPENER));
  return null_or_error(commands::open_output_directory(last, *state.opener));
}

Reply open_conversion_log(const SharedState& state) {
  if (!state.opener) return std::unexpected(std::string(NO_OPENER));
  return null_or_error(commands::open_conversion_log(*state.opener));
}

}  // namespace

std::string task_failure_text(std::string_view task, std::string_view fault) {
  return fmt::format("La tarea {} terminó con una falla interna: {}", task, platform::quoted_form(fault));
}

bool dispatch_command(CommandCall call, SharedState& state) {
  const std::string name = call.name;
  if (name == "start_conversion") {
    // The task keeps its own handles on the shared state, whatever happens to `state`.
    run_as_task(name, std::move(call), [shared = state](const CommandCall& c) { return start_conversion_task(c, shared); });
    return true;
  }
  if (name == "get_system_info") {
    call.reply(get_system_info());
    return true;
  }
  if (name == "cancel_conversion") {
    commands::cancel_conversion(*state.cancel_flag);
    call.reply(std::string(NULL_REPLY));
    return true;
  }
  if (name == "open_output_directory") {
    call.reply(open_output_directory(state));
    return true;
  }
  if (name == "open_conversion_log") {
    call.reply(open_conversion_log(state));
    return true;
  }
  if (name == "scan_paths") {
    run_as_task(name, std::move(call), [engine = state.engine, pool = state.classification_pool](const CommandCall& c) {
      return commands::scan_paths_command(c.arguments, engine->tools(), *pool);
    });
    return true;
  }
  if (name == "check_conflicts") {
    // It looks at the disk once per job: tens of thousands of jobs take a while.
    run_as_task(name, std::move(call), [](const CommandCall& c) { return commands::check_conflicts_command(c.arguments); });
    return true;
  }
  return false;
}

}  // namespace velmarind::app
