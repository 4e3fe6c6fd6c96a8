#include "commands/conflicts.hpp"

#include <utility>

#include "engine/output_names.hpp"
#include "engine/target_format.hpp"
#include "platform/files.hpp"

namespace velmarind::commands {

std::optional<ConflictEntry> find_conflict(const std::filesystem::path& output_dir, const engine::JobSpec& job) {
  // No folder chosen: a run refuses it, so nothing there can be in the way.
  if (output_dir.empty()) return std::nullopt;
  auto stem = engine::file_stem_text(job.item.path);
  if (!stem) return std::nullopt;
  // The same plain name a run starts from, shortened as a run shortens it.
  std::filesystem::path candidate = output_dir / engine::output_file_name(*stem, std::string(job.targetFormat->extension));
  if (!platform::exists_followed(candidate)) return std::nullopt;
  return ConflictEntry{job.item.id, std::move(candidate)};
}

std::vector<ConflictEntry> collect_conflicts(const std::vector<engine::JobSpec>& jobs,
                                             const std::filesystem::path& output_dir) {
  std::vector<ConflictEntry> entries;
  for (const engine::JobSpec& job : jobs) {
    if (auto entry = find_conflict(output_dir, job)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<std::string, std::string> check_conflicts_command(const JsonValue& arguments) {
  auto read = read_check_conflicts_arguments(arguments);
  if (!read) return std::unexpected(read.error().text());
  auto written = write_conflict_list(collect_conflicts(read->jobs, read->outputDir));
  if (!written) return std::unexpected(std::move(written.error().message));
  return std::move(*written);
}

}  // namespace velmarind::commands
