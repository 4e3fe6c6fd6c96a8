/*
 * Builds the argument lists for ffprobe and ffmpeg, and the demuxer whitelist that goes into them.
 * The whitelist comes from the program's own listing, less the refused containers, and is
 * remembered per program path behind a mutex. The probe, audio and decode builders put the source
 * arguments before "-i", since ffmpeg applies an option to the next file named after it. The audio
 * list ends at the path, so its caller adds what follows.
 */
#include "engine/helper_arguments.hpp"

#include <algorithm>
#include <span>
#include <sstream>

namespace velmarind::engine {

namespace fs = std::filesystem;

namespace {

// The names of ffmpeg's "-demuxers" listing: after the " --" line, one
// demuxer a line, its flags and then its name.
std::string whitelist_from_listing(std::string_view listing) {
  std::istringstream lines{std::string(listing)};
  std::string line;
  bool in_list = false;
  std::string names;
  while (std::getline(lines, line)) {
    if (!in_list) {
      // The line that sets this is itself skipped. The legend above it has to be passed over, as a
      // line like "D. = Demuxing supported" would otherwise read as a demuxer named "=".
      in_list = line.find_first_not_of(' ') != std::string::npos &&
                line.substr(line.find_first_not_of(' ')).starts_with("--");
      continue;
    }
    std::istringstream fields(line);
    std::string flags;
    std::string name;
    // A line of fewer than two words, or one whose flags lack D, names no demuxer.
    if (!(fields >> flags >> name) || flags.find('D') == std::string::npos) continue;
    // One refused piece drops the whole entry: "hls,applehttp" goes, while "matroska,webm" stays
    // as a single entry with its comma.
    if (refuses_container(name)) continue;
    if (!names.empty()) names += ',';
    names += name;
  }
  return names;
}

void append(std::vector<std::string>& to, std::span<const std::string_view> more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

// The pieces are views into the caller's text, which must outlive them. "mov,mp4" gives "mov" and
// "mp4"; an empty name gives one empty piece, so the result is never empty.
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
  const auto pieces = format_name_pieces(format_name);
  return std::ranges::find(pieces, "image2") != pieces.end();
}

std::optional<std::string> DemuxerWhitelists::find(const fs::path& program) const {
  std::lock_guard held(lock_);
  if (auto found = known_.find(program); found != known_.end()) return found->second;
  return std::nullopt;
}

void DemuxerWhitelists::keep(const fs::path& program, std::string whitelist) {
  std::lock_guard held(lock_);
  // Two jobs can both miss in find() and both ask the program, as the lock is not held in between.
  // The first list kept stays and the later one is dropped.
  known_.try_emplace(program, std::move(whitelist));
}

// The key is the path find_tool gives, not the name, so two programs found under one name keep
// separate lists. Without whitelists in the search, each call runs the program again.
std::string demuxer_whitelist_blocking(const ToolSearch& search, std::string_view name) {
  const auto program = find_tool(search, name);
  if (!program) return {};
  if (search.whitelists) {
    if (auto known = search.whitelists->find(*program)) return *known;
  }
  auto listed = run_tool(search, name, {"-hide_banner", "-demuxers"}, -1, PROBE_TIME_LIMIT);
  if (!listed || listed->exit_code != 0) return {};
  std::string whitelist = whitelist_from_listing(listed->standard_output);
  if (search.whitelists && !whitelist.empty()) search.whitelists->keep(*program, whitelist);
  return whitelist;
}

std::vector<std::string> source_arguments(std::string_view whitelist) {
  std::vector<std::string> arguments;
  if (!whitelist.empty()) arguments.insert(arguments.end(), {"-format_whitelist", std::string(whitelist)});
  arguments.insert(arguments.end(), {"-protocol_whitelist", "file,pipe"});
  return arguments;
}

std::vector<std::string> probe_arguments(const fs::path& path, std::string_view whitelist) {
  std::vector<std::string> arguments(PROBE_ARGUMENTS.begin(), PROBE_ARGUMENTS.end());
  const auto source = source_arguments(whitelist);
  arguments.insert(arguments.end(), source.begin(), source.end());
  append(arguments, SINGLE_FILE_ARGUMENTS);
  arguments.insert(arguments.end(), {"-i", tool_path_argument(path)});
  return arguments;
}

std::vector<std::string> audio_lead_arguments(const fs::path& path, std::string_view whitelist) {
  std::vector<std::string> arguments(FFMPEG_LEAD_ARGUMENTS.begin(), FFMPEG_LEAD_ARGUMENTS.end());
  const auto source = source_arguments(whitelist);
  arguments.insert(arguments.end(), source.begin(), source.end());
  arguments.insert(arguments.end(), {"-i", tool_path_argument(path)});
  return arguments;
}

std::vector<std::string> ffmpeg_decode_arguments(const fs::path& path, std::string_view output_format,
                                                 std::string_view format_name, std::string_view whitelist) {
  std::vector<std::string> arguments(FFMPEG_DECODE_ARGUMENTS.begin(), FFMPEG_DECODE_ARGUMENTS.end());
  const auto source = source_arguments(whitelist);
  arguments.insert(arguments.end(), source.begin(), source.end());
  // Keeps ffmpeg from turning the picture by its rotation metadata, so the samples come out in
  // their stored orientation.
  arguments.emplace_back("-noautorotate");
  // Only the image-sequence reader knows the option; ffmpeg refuses it for any other.
  if (read_as_image_sequence(format_name)) append(arguments, SINGLE_FILE_ARGUMENTS);
  arguments.insert(arguments.end(), {"-i", tool_path_argument(path)});
  // These end in "-pix_fmt", which takes the next argument as its value, so the output format must
  // follow directly.
  append(arguments, FFMPEG_DECODE_ARGUMENTS_AFTER_INPUT);
  arguments.emplace_back(output_format);
  append(arguments, FFMPEG_DECODE_ARGUMENTS_AFTER_FORMAT);
  return arguments;
}

}  // namespace velmarind::engine
