#pragma once
// Random identifiers from the system's random source.

#include <expected>
#include <cstddef>
#include <string>

#include "platform/system_error.hpp"

namespace velmarind::platform {

// A version-4 UUID: 36 characters, lower-case hexadecimal in groups of
// 8-4-4-4-12. Fails only when the random source does.
std::expected<std::string, SystemError> new_uuid_v4();

inline constexpr std::size_t UUID_TEXT_LENGTH = 36;

// `count` of them from one read of the random source, one after another in
// one text of `count` × UUID_TEXT_LENGTH characters: a large drop needs
// hundreds of thousands at once, without an allocation each.
std::expected<std::string, SystemError> new_uuids_v4(std::size_t count);

}  // namespace velmarind::platform
