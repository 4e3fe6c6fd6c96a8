#pragma once
// One call of the page as the command table receives it: plain values, so
// the table runs and is tested without a window.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/channel.hpp"

namespace velmarind::app {

// The reply: a JSON value's text, or an error text.
using Reply = std::expected<std::string, std::string>;

// A channel travels inside the argument JSON as the string "__CHANNEL__:<id>".
inline constexpr std::string_view CHANNEL_REFERENCE_PREFIX = "__CHANNEL__:";

struct CommandCall {
  std::string name;
  std::string arguments;  // the raw JSON text of the argument object
  // Called exactly once, from any thread; the shell hands it to the main loop.
  std::function<void(Reply)> reply;
  // The shell's channel with that id, or null when the shell has none.
  std::function<std::shared_ptr<commands::Channel>(std::uint64_t id)> resolve_channel;
};

}  // namespace velmarind::app
