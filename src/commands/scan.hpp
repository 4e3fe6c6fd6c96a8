#pragma once
// The scan of dropped paths: the walk over the given files and folders, the
// classification of every file found (in parallel, on one pool shared by
// the whole process) and the answer of the scan_paths command.
//
// A drop can hold hundreds of thousands of files, so the walk keeps them
// compact (every path in one buffer, no object per file), lists folders in
// parallel, and the answer is written straight from that form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/classify.hpp"
#include "commands/records.hpp"
#include "commands/worker_pool.hpp"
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

// One entry the walk meets; depth 0 is a given path. `name` is the entry's
// last component (or the whole path when it has none), as bytes.
struct WalkEntry {
  std::string_view name;
  std::size_t depth = 0;
  bool is_directory = false;
  bool is_link = false;
};

// Folders and links never; a given file always; inside folders, not the
// names starting with "." nor SKIPPED_FILE_NAMES.
bool keep_scan_entry(const WalkEntry& entry);

// Every kept file of a walk, in walk order: the paths one after another in
// one buffer, with where each one's name starts and its size.
class WalkListing {
 public:
  std::size_t size() const { return files_.size(); }
  std::string_view path(std::size_t i) const { return {bytes_.data() + files_[i].offset, files_[i].length}; }
  std::string_view name(std::size_t i) const { return path(i).substr(files_[i].name_start); }
  std::uint64_t size_of(std::size_t i) const { return files_[i].size; }

  // A file below `folder`, and a file given directly.
  void add(std::string_view folder, std::string_view name, std::uint64_t size);
  void add_given(std::string_view path, std::uint64_t size);
  void reserve(std::size_t files, std::size_t bytes);

 private:
  void push(std::size_t offset, std::size_t name_start, std::uint64_t size);

  struct File {
    std::size_t offset;
    std::uint32_t length;
    std::uint32_t name_start;
    std::uint64_t size;
  };
  std::string bytes_;
  std::vector<File> files_;
};

// The walk over the given paths in order, each one the root of a depth-first
// walk: a root link is followed only to see whether it leads to a folder,
// links below a root are neither kept nor entered, folders are entered
// whatever their name. What cannot be examined or listed is passed over.
// Nothing is opened but folders. The folders of one depth are listed at the
// same time on `pool`; the order is the one a one-by-one walk gives.
WalkListing walk_scan_paths(const std::vector<std::filesystem::path>& roots, WorkerPool& pool);

// The same walk as a sequence, on a pool of its own: each call gives the
// next kept file.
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

// A whole scan before any record is made: the walk, one classification per
// file and one identifier per accepted file, all in walk order.
struct ScanAnswer {
  WalkListing files;
  std::vector<Classification> found;
  std::string ids;  // platform::UUID_TEXT_LENGTH characters per accepted file
};

// The walk to its end, then every file classified on `pool` (a single file
// on the calling thread), then the identifiers. An internal fault (the
// random source failing, a pool that cannot start) escapes as an exception
// for the task runner.
ScanAnswer scan_answer(const engine::ToolSearch& search, const std::vector<std::filesystem::path>& paths,
                       WorkerPool& pool);

// The answer as records, and as the reply's JSON text: the same lists
// either way, nothing de-duplicated.
ScanResult scan_result(ScanAnswer answer);
std::expected<std::string, JsonWriteError> write_scan_answer(const ScanAnswer& answer, WorkerPool& pool);

// scan_answer and scan_result. Without a pool: a scan on its own, with a
// pool of its own and its helpers listed nowhere.
ScanResult run_scan(const std::vector<std::filesystem::path>& paths);
ScanResult run_scan(const engine::ToolSearch& search, WorkerPool& pool, const std::vector<std::filesystem::path>& paths);

// The scan_paths command on the calling thread: the reply's JSON text, or
// the argument error's or JSON writer's text. Faults escape as run_scan's do.
std::expected<std::string, std::string> scan_paths_command(const JsonValue& arguments);
std::expected<std::string, std::string> scan_paths_command(const JsonValue& arguments, const engine::ToolSearch& tools,
                                                           WorkerPool& pool);

}  // namespace velmarind::commands
