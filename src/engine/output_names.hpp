#pragma once
// Output names of a run: the claims that keep two jobs off one name, and the
// partial file every output is written through.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/job.hpp"

namespace velmarind::engine {

namespace fs = std::filesystem;

// Which file a path names: its device and inode.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

// What the jobs of one run share about names: the keys of the output paths
// reserved so far and of their partial files, and which files are the run's
// sources, which no output may ever replace. Lives in the run's shared
// state; emptied when a run starts.
class ClaimedOutputPaths {
 public:
  // Forgets every claim and remembers the jobs' sources (those that can be
  // found now) as the files the run must leave alone.
  void start_run(const std::vector<JobSpec>& jobs);
  void clear();
  bool contains(const std::string& key) const;  // takes the lock

 private:
  friend struct NameSearch;
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
  std::set<FileIdentity> sources_;
};

// The path's text, fully lower-cased: paths that differ only in case share it.
std::string output_path_key(const fs::path& path);

// The last component less its last extension, as text; none for a root or
// a path ending in "..".
std::optional<std::string> file_stem_text(const fs::path& path);
std::string extension_text(const fs::path& path);

// ".{stem}.partial.{ext}" beside the output.
fs::path partial_path_for(const fs::path& output_path);

// The longest name a file system takes, in bytes; the partial name, the
// longest a job makes, is 9 bytes longer than its output's.
inline constexpr std::size_t NAME_LIMIT = 255;

// "{stem}.{ext}", or "{stem}_{counter}.{ext}" for a counter above 0, with the
// stem shortened (at a character boundary) so that the partial name fits in
// NAME_LIMIT; the extension and the counter always stay whole.
std::string output_file_name(const std::string& stem, const std::string& extension, std::uint64_t counter = 0);

// The note of a job that would have replaced one of the run's sources.
inline constexpr std::string_view SOURCE_KEPT_NOTE =
    "Un original ya usaba ese nombre: se guardó con un número para no reemplazarlo.";

// A reserved output name, and what the final move may do with it.
struct Reservation {
  fs::path path;
  // Overwrite policy and something already at the name: the move replaces
  // it. Otherwise the move never replaces what appears there meanwhile.
  bool replaces = false;
  bool kept_source = false;  // numbered because the plain name is a source
  fs::path output_dir;
  std::string stem;
  std::string extension;
  std::uint64_t counter = 0;
};

// Picks and claims the job's output path under the policy; none means the
// job is skipped (skip policy, something at the plain name). A name held by
// one of the run's sources, or by `own_source`, is never replaced: under
// overwrite such a job is numbered instead.
std::optional<Reservation> reserve_output_path(ClaimedOutputPaths& claims, const fs::path& output_dir,
                                               const std::string& stem, const std::string& extension,
                                               ConflictPolicy policy,
                                               std::optional<FileIdentity> own_source = {});

// After a final move found its name taken by a file that appeared since:
// claims the next free numbered name, as the rename policy does.
void reserve_next_output_path(ClaimedOutputPaths& claims, Reservation& reservation);

}  // namespace velmarind::engine
