#pragma once
// Output names of a run: the claims that keep two jobs off one name, and the
// partial file every output is written through.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine/job.hpp"

namespace velmarind::engine {

namespace fs = std::filesystem;

// Keys of the output paths reserved during the current run.
class ClaimedOutputPaths {
 public:
  static ClaimedOutputPaths& instance();

  void clear();
  bool contains(const std::string& key) const;  // takes the lock

 private:
  friend std::optional<fs::path> reserve_output_path(ClaimedOutputPaths&, const fs::path&, const std::string&,
                                                     const std::string&, ConflictPolicy);
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

// The path's text, fully lower-cased: paths that differ only in case share it.
std::string output_path_key(const fs::path& path);

// The last component less its last extension, as text; none for a root or
// a path ending in "..".
std::optional<std::string> file_stem_text(const fs::path& path);
std::string extension_text(const fs::path& path);

// ".{stem}.partial.{ext}" beside the output.
fs::path partial_path_for(const fs::path& output_path);

// The output extension for a target ("jpeg" is written "jpg"); any other
// text is used as it stands.
std::string output_extension(const std::string& target_format);

// Picks and claims the job's output path under the policy; none means the
// job is skipped (skip policy, something at the plain name).
std::optional<fs::path> reserve_output_path(ClaimedOutputPaths& claims, const fs::path& output_dir,
                                            const std::string& stem, const std::string& extension,
                                            ConflictPolicy policy);

}  // namespace velmarind::engine
