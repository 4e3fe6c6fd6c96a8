#include "app/command_table.hpp"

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

// Success without a value still has to be valid JSON for the page, hence the text null.
Reply null_or_error(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return std::string(NULL_REPLY);
}

// The `onEvent` argument: a reference "__CHANNEL__:<id>" to one of the
// shell's channels.
std::expected<std::shared_ptr<commands::Channel>, commands::ArgumentError> read_channel(const CommandCall& call) {
  const std::string_view command = call.name;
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
      state.claimed_output_paths, state.run_slot, state.engine, state.conversion_log, state.run_watch};
  return null_or_error(commands::start_conversion(std::move(*request), std::move(*channel), run_state));
}

// A page that has just loaded asks for the run it may have lost: true when
// there is one, whose state so far then arrives through the page's channel.
Reply rejoin_conversion(const CommandCall& call, const SharedState& state) {
  auto channel = read_channel(call);
  if (!channel) return std::unexpected(channel.error().text());
  return std::string(state.run_watch->rejoin(std::move(*channel)) ? "true" : "false");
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

constexpr CallRoute<SharedState> COMMANDS[] = {
    {"get_system_info", Runs::AtOnce, [](const CommandCall& call, SharedState&) { call.reply(get_system_info()); }},
    {"scan_paths", Runs::OnWorker,
     [](const CommandCall& call, SharedState& state) {
       call.reply(commands::scan_paths_command(call.arguments, state.engine->tools(), *state.classification_pool));
     }},
    // It looks at the disk once per job: tens of thousands of jobs take a while.
    {"check_conflicts", Runs::OnWorker,
     [](const CommandCall& call, SharedState&) { call.reply(commands::check_conflicts_command(call.arguments)); }},
    {"cancel_conversion", Runs::AtOnce,
     [](const CommandCall& call, SharedState& state) {
       commands::cancel_conversion(*state.run_cancels);
       call.reply(std::string(NULL_REPLY));
     }},
    // Its call stays open for the whole run.
    {"start_conversion", Runs::OnWorker,
     [](const CommandCall& call, SharedState& state) { call.reply(start_conversion_task(call, state)); }},
    {"rejoin_conversion", Runs::AtOnce,
     [](const CommandCall& call, SharedState& state) { call.reply(rejoin_conversion(call, state)); }},
    {"open_output_directory", Runs::AtOnce,
     [](const CommandCall& call, SharedState& state) { call.reply(open_output_directory(state)); }},
    {"open_conversion_log", Runs::AtOnce,
     [](const CommandCall& call, SharedState& state) { call.reply(open_conversion_log(state)); }},
};

}  // namespace

bool dispatch_command(CommandCall call, SharedState& state) {
  const std::span<const CallRoute<SharedState>> routes(COMMANDS);
  if (call.name == "start_conversion") {
    // Flagged here, in the order the calls arrive: a Cancel that comes while
    // the task is still reading a long request ends this run all the same.
    SharedState for_this_start = state;
    for_this_start.cancel_flag = state.run_cancels->flag_for_new_start();
    return route_call(routes, std::move(call), for_this_start);
  }
  return route_call(routes, std::move(call), state);
}

}  // namespace velmarind::app
