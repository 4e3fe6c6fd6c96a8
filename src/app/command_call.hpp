#pragma once
// One call of the page as the command table receives it: plain values, so
// the table runs and is tested without a window.

#include <charconv>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/channel.hpp"
#include "platform/json_value.hpp"

namespace velmarind::app {

// The reply: a JSON value's text, or an error text.
using Reply = std::expected<std::string, std::string>;

// A channel travels inside the argument JSON as the string "__CHANNEL__:<id>".
inline constexpr std::string_view CHANNEL_REFERENCE_PREFIX = "__CHANNEL__:";

// The id of a channel reference; none for any other text.
inline std::optional<std::uint64_t> channel_reference_id(std::string_view text) {
  if (!text.starts_with(CHANNEL_REFERENCE_PREFIX)) return std::nullopt;
  const std::string_view digits = text.substr(CHANNEL_REFERENCE_PREFIX.size());
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

struct CommandCall {
  std::string name;
  platform::JsonValue arguments;  // the argument object, parsed once by the shell
  // Called exactly once, from any thread; the shell hands it to the main loop.
  std::function<void(Reply)> reply;
  // The shell's channel with that id, or null when the shell has none.
  std::function<std::shared_ptr<commands::Channel>(std::uint64_t id)> resolve_channel;
};

}  // namespace velmarind::app
