#include "engine/universal/probe_file.hpp"

#include <string>
#include <vector>

namespace velmarind::engine::universal {

std::expected<nlohmann::json, ConversionError> probe_file(const std::filesystem::path& path) {
  return probe_file(ToolSearch::system(), path);
}

std::expected<nlohmann::json, ConversionError> probe_file(const ToolSearch& search, const std::filesystem::path& path) {
  std::vector<std::string> arguments(PROBE_FILE_ARGUMENTS.begin(), PROBE_FILE_ARGUMENTS.end());
  arguments.push_back(tool_path_argument(path));
  auto output = run_tool_checked(search, "ffprobe", arguments, true);
  if (!output) return std::unexpected(output.error());
  // Strict: whitespace around the one document, nothing else; the reader
  // would pass over a byte-order mark, which is not whitespace.
  if (output->standard_output.starts_with("\xEF\xBB\xBF")) return std::unexpected(ConversionError::corrupt());
  auto document = nlohmann::json::parse(output->standard_output, nullptr, false);
  if (document.is_discarded()) return std::unexpected(ConversionError::corrupt());
  return document;
}

}  // namespace velmarind::engine::universal
