#pragma once
// Which jobs would land on something that already exists in the output
// folder: a quick look at the disk before a run, by the plain output name
// only (no numbering, no policy, no claims, no partial files).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/records.hpp"
#include "engine/job.hpp"

namespace velmarind::commands {

// The job's plain output path in the folder when something (a file, a
// folder, a link's existing target) is there; none otherwise, and none for
// a source path without a file name.
std::optional<ConflictEntry> find_conflict(const std::filesystem::path& output_dir, const engine::JobSpec& job);

// find_conflict on every job, in order: one metadata query per job.
std::vector<ConflictEntry> collect_conflicts(const std::vector<engine::JobSpec>& jobs,
                                             const std::filesystem::path& output_dir);

// The check_conflicts command where the call arrives: the reply's JSON
// text, or the argument error's (or JSON writer's) text.
std::expected<std::string, std::string> check_conflicts_command(const JsonValue& arguments);

}  // namespace velmarind::commands
