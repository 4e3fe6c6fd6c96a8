#pragma once
// A table of calls by name. Each route says how its handler runs: at once,
// where the call arrived, or on a worker thread of its own for the calls
// that take a while. The command table and the shell's services are both
// such tables.

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/command_call.hpp"
#include "platform/memory.hpp"
#include "platform/text.hpp"

namespace velmarind::app {

enum class Runs { AtOnce, OnWorker };

template <typename Context>
struct CallRoute {
  std::string_view name;
  Runs runs;
  // Answers through call.reply exactly once, possibly later.
  void (*handler)(const CommandCall& call, Context& context);
};

// The reply of a task that ended with an internal fault: the task's name
// and the fault's message in quoted form.
inline std::string task_failure_text(std::string_view task, std::string_view fault) {
  return fmt::format("La tarea {} terminó con una falla interna: {}", task, platform::quoted_form(fault));
}

// Runs the route named by the call; false, without answering, when the
// table has none. A worker gets its own copy of the context, so that it
// keeps its handles whatever happens to the caller's.
template <typename Context>
bool route_call(std::span<const CallRoute<Context>> routes, CommandCall call, Context& context) {
  const auto route = std::ranges::find(routes, std::string_view(call.name), &CallRoute<Context>::name);
  if (route == routes.end()) return false;
  if (route->runs == Runs::AtOnce) {
    route->handler(call, context);
    return true;
  }
  if constexpr (std::is_copy_constructible_v<Context>) {
    // The call moves into the worker: its arguments can be a list of
    // hundreds of thousands of jobs, not to be copied on the main thread.
    auto reply = call.reply;
    const std::string name = call.name;
    auto work = [handler = route->handler, call = std::move(call), copy = context]() mutable {
      try {
        handler(call, copy);
      } catch (const std::exception& fault) {
        call.reply(std::unexpected(task_failure_text(call.name, fault.what())));
      } catch (...) {
        call.reply(std::unexpected(task_failure_text(call.name, "falla sin mensaje")));
      }
      // What a large call took (its arguments, the making of its answer)
      // goes back to the system instead of staying with this thread's arena.
      call = CommandCall{};
      platform::return_freed_heap();
    };
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::exception& fault) {
      reply(std::unexpected(task_failure_text(name, fault.what())));
    }
    return true;
  } else {
    call.reply(std::unexpected(task_failure_text(call.name, "no puede correr aparte")));
    return true;
  }
}

}  // namespace velmarind::app
