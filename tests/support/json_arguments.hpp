#pragma once
// A command's argument object from its JSON text, as the shell hands it on.

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json_value.hpp"

namespace velmarind::testing {

inline platform::JsonValue json_arguments(std::string_view text) {
  auto parsed = platform::parse_json(text);
  if (!parsed) throw std::invalid_argument("not JSON: " + std::string(text) + ": " + parsed.error());
  return std::move(*parsed);
}

}  // namespace velmarind::testing
