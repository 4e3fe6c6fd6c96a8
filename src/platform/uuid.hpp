#pragma once
// Random identifiers from the system's random source.

#include <expected>
#include <string>

#include "platform/system_error.hpp"

namespace velmarind::platform {

// A version-4 UUID: 36 characters, lower-case hexadecimal in groups of
// 8-4-4-4-12. Fails only when the random source does.
std::expected<std::string, SystemError> new_uuid_v4();

}  // namespace velmarind::platform
