#pragma once
// The table of the page's commands: picks a command by its exact name and
// answers the call at once, or on a blocking worker for the long commands.

#include <string>
#include <string_view>

#include "app/command_call.hpp"
#include "app/shared_state.hpp"

namespace velmarind::app {

// Takes over a call whose name is in the table and answers it exactly once
// (possibly later, from another thread). For any other name it returns
// false without answering, and the shell rejects it with its own error.
// Tasks keep their own handles on the pieces of `state`.
bool dispatch_command(CommandCall call, SharedState& state);

// The reply of a task that ended with an internal fault: the task's name
// and the fault's message in quoted form.
std::string task_failure_text(std::string_view task, std::string_view fault);

}  // namespace velmarind::app
