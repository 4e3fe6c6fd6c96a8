#pragma once
// The table of the page's commands: picks a command by its exact name and
// answers the call at once, or on a worker of its own for the long commands.

#include <string>
#include <string_view>

#include "app/call_routes.hpp"
#include "app/command_call.hpp"
#include "app/shared_state.hpp"

namespace velmarind::app {

// Takes over a call whose name is in the table and answers it exactly once
// (possibly later, from another thread). For any other name it returns
// false without answering, and the shell rejects it with its own error.
// Tasks keep their own handles on the pieces of `state`.
bool dispatch_command(CommandCall call, SharedState& state);

}  // namespace velmarind::app
