#pragma once
// The scan of dropped paths: the walk over the given files and folders, the
// classification of every file found (in parallel, on one pool shared by
// the whole process, see ClassificationPool) and the answer of the scan_paths command.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/records.hpp"
#include "engine/tools.hpp"

namespace velmarind::commands {

// Passed over inside folders, compared after full Unicode lower-casing.
inline constexpr std::array<std::string_view, 2> SKIPPED_FILE_NAMES = {"desktop.ini", "thumbs.db"};

// One file of the walk: its path as the walk built it (a given path as
// given, names below a given folder appended to it) and its size as listed.
struct ScannedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  friend bool operator==(const ScannedFile&, const ScannedFile&) = default;
};

// One entry the walk meets; depth 0 is a given path.
struct WalkEntry {
  const std::filesystem::path& path;
  std::size_t depth = 0;
  bool is_directory = false;
  bool is_link = false;
};

// Folders and links never; a given file always; inside folders, not the
// names starting with "." nor SKIPPED_FILE_NAMES.
bool keep_scan_entry(const WalkEntry& entry);

// The walk over the given paths in order, each one the root of a depth-first
// walk: a root link is followed only to see whether it leads to a folder,
// links below a root are neither kept nor entered, folders are entered
// whatever their name. What cannot be examined or listed is passed over.
// Nothing is opened but folders.
class ScanWalk {
 public:
  explicit ScanWalk(std::vector<std::filesystem::path> roots);
  ScanWalk(ScanWalk&&) noexcept;
  ScanWalk& operator=(ScanWalk&&) noexcept;
  ~ScanWalk();

  // The next kept file; none at the end of the last root.
  std::optional<ScannedFile> next_scan_entry();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The threads every scan of the process classifies its files on: one per
// logical processor, started on first use and joined when it goes.
class ClassificationPool {
 public:
  ClassificationPool();
  ClassificationPool(const ClassificationPool&) = delete;
  ClassificationPool& operator=(const ClassificationPool&) = delete;
  ~ClassificationPool();

  // Calls body(i) once for every i below count and waits for all of them;
  // several callers may wait at once. A fault escaping body drops the rest
  // of its part; the first one is rethrown here once every part has ended.
  void for_each_index_blocking(std::size_t count, const std::function<void(std::size_t)>& body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The walk to its end, then every file classified on `pool` (a single file
// on the calling thread), then the lists in walk order, every accepted file
// with a new identifier. Nothing is de-duplicated. An internal fault (the
// random source failing, a pool that cannot start) escapes as an exception
// for the task runner to report. Without a pool: a scan on its own, with a
// pool of its own and its helpers listed nowhere.
ScanResult run_scan(const std::vector<std::filesystem::path>& paths);
ScanResult run_scan(const engine::ToolSearch& search, ClassificationPool& pool,
                    const std::vector<std::filesystem::path>& paths);

// The scan_paths command on the calling thread: the reply's JSON text, or
// the argument error's or JSON writer's text. Faults escape as run_scan's do.
std::expected<std::string, std::string> scan_paths_command(const JsonValue& arguments);
std::expected<std::string, std::string> scan_paths_command(const JsonValue& arguments, const engine::ToolSearch& tools,
                                                           ClassificationPool& pool);

}  // namespace velmarind::commands
