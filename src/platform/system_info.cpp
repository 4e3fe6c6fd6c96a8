#include "platform/system_info.hpp"

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velmarind::platform {

namespace {

std::optional<std::filesystem::path> usable_folder(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::filesystem::path path(text);
  // A relative answer would name a folder below wherever the process runs.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::uint32_t logical_processor_count() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf reports failure as -1, which the cast below would turn into 4294967295 processors.
  if (count <= 0) return 0;
  return static_cast<std::uint32_t>(count);
}

std::uint64_t available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  // "MemAvailable: 2048 kB" splits into key, number and unit and gives 2048 * 1024 = 2097152. A
  // line without a unit would shift the fields, so the wanted line has to come before any such
  // line.
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

std::optional<std::filesystem::path> desktop_folder() {
  return usable_folder(g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP));
}

std::optional<std::filesystem::path> home_folder() { return usable_folder(g_get_home_dir()); }

namespace {

// GLib takes a relative XDG value as it is (and keeps it for good), so the
// variable is read here.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* below_home) {
  if (auto set = usable_folder(std::getenv(variable))) return set;
  // HOME as it is now (GLib keeps its first answer); the account's home
  // folder only when HOME is not set.
  const char* home_variable = std::getenv("HOME");
  auto home = home_variable != nullptr && *home_variable != '\0' ? usable_folder(home_variable) : home_folder();
  if (home) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_home_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> cache_home_folder() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path temp_folder() {
  std::error_code error;
  auto path = std::filesystem::temp_directory_path(error);
  if (error || path.empty()) return "/tmp";
  return path;
}

std::uint64_t unix_seconds_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace velmarind::platform
