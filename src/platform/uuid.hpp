#pragma once
// Random identifiers from the system's random source.

#include <expected>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/system_error.hpp"

namespace velmarind::platform {

// A version-4 UUID: 36 characters, lower-case hexadecimal in groups of
// 8-4-4-4-12. Fails only when the random source does.
std::expected<std::string, SystemError> new_uuid_v4();

// `count` of them from one read of the random source (a large drop needs
// tens of thousands at once).
std::expected<std::vector<std::string>, SystemError> new_uuids_v4(std::size_t count);

}  // namespace velmarind::platform
