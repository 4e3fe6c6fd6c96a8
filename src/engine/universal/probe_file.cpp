/*
 * Runs ffprobe on a path and parses what it prints as JSON. The document then goes to
 * probe_format_name, and the name found there to refuses_container and read_as_image_sequence,
 * which both compare the pieces cut by format_name_pieces. Names and pieces are views, not copies,
 * so the document must outlive them.
 */
#include "engine/universal/probe_file.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace velmarind::engine::universal {

// "mov,mp4" gives two pieces; an empty name gives one empty piece, so the result is never empty.
std::vector<std::string_view> format_name_pieces(std::string_view format_name) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto comma = format_name.find(',');
    pieces.push_back(format_name.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    format_name.remove_prefix(comma + 1);
  }
}

bool refuses_container(std::string_view format_name) {
  return std::ranges::any_of(format_name_pieces(format_name), [](std::string_view piece) {
    return std::ranges::find(REJECTED_DEMUXERS, piece) != REJECTED_DEMUXERS.end();
  });
}

bool read_as_image_sequence(std::string_view format_name) {
  // Whole pieces are compared, so "image2pipe" does not count as "image2".
  const auto pieces = format_name_pieces(format_name);
  return std::ranges::find(pieces, "image2") != pieces.end();
}

std::string_view probe_format_name(const nlohmann::json& document) {
  if (!document.is_object()) return {};
  const auto format = document.find("format");
  if (format == document.end() || !format->is_object()) return {};
  const auto name = format->find("format_name");
  if (name == format->end() || !name->is_string()) return {};
  // get_ref yields the string inside the document; a copy would leave the returned view dangling.
  return name->get_ref<const std::string&>();
}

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
  // With exceptions turned off, a syntax error comes back as a discarded value.
  auto document = nlohmann::json::parse(output->standard_output, nullptr, false);
  if (document.is_discarded()) return std::unexpected(ConversionError::corrupt());
  return document;
}

}  // namespace velmarind::engine::universal
