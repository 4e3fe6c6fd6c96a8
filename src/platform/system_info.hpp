#pragma once
// What the commands ask of the machine: processor count, the user's known
// folders, the temporary folder and the wall clock.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmarind::platform {

// Logical processors online; 0 when the system does not say.
std::uint32_t logical_processor_count();

// The memory the system could give the process now without swapping
// (MemAvailable); 0 when the system does not say.
std::uint64_t available_memory_bytes();

// The user's folders; none when the system has no usable (absolute) answer.
std::optional<std::filesystem::path> desktop_folder();
std::optional<std::filesystem::path> home_folder();
// XDG_DATA_HOME and XDG_CACHE_HOME as the XDG rules read them: a relative
// (or empty) value is ignored, and the default below the home folder
// (".local/share", ".cache") taken instead.
std::optional<std::filesystem::path> data_home_folder();
std::optional<std::filesystem::path> cache_home_folder();

// The temporary folder; "/tmp" when the standard library cannot name one.
std::filesystem::path temp_folder();

// Whole seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t unix_seconds_now();

}  // namespace velmarind::platform
