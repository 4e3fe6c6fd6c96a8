#include "engine/universal/probe_file.hpp"

#include <string>
#include <vector>

namespace velmarind::engine::universal {

std::expected<Probe, ConversionError> probe_file(const std::filesystem::path& path) {
  return probe_file(ToolSearch::system(), path);
}

std::expected<Probe, ConversionError> probe_file(const ToolSearch& search, const std::filesystem::path& path) {
  auto output = run_tool_checked(search, "ffprobe", probe_arguments(path, demuxer_whitelist_blocking(search, "ffprobe")), true,
                                 -1, PROBE_TIME_LIMIT);
  if (!output) return std::unexpected(output.error());
  auto probe = parse_probe(output->standard_output);
  if (!probe) return std::unexpected(ConversionError::corrupt().with_reason("ffprobe's answer: " + probe.error()));
  // Refused by name as well: a helper without a demuxer list, or a reader
  // that a later ffmpeg adds under a refused name.
  const std::string& format_name = probe->format.format_name.value_or("");
  if (refuses_container(format_name)) {
    return std::unexpected(ConversionError::unsupported().with_reason("a list of other files: " + format_name));
  }
  return std::move(*probe);
}

}  // namespace velmarind::engine::universal
