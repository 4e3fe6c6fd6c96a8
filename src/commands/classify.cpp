#include "commands/classify.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "engine/output_names.hpp"
#include "engine/universal/probe_file.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace velmarind::commands {

namespace {

using engine::MediaKind;

bool listed(std::span<const std::string_view> table, std::string_view ext) {
  return std::ranges::find(table, ext) != table.end();
}

std::optional<ClassificationOutcome> by_extension(std::string_view ext) {
  if (listed(IMAGE_EXTENSIONS, ext)) return Accepted{MediaKind::Image, false};
  if (listed(RAW_EXTENSIONS, ext)) return Accepted{MediaKind::Image, false};
  if (listed(AUDIO_EXTENSIONS, ext)) return Accepted{MediaKind::Audio, false};
  if (listed(VIDEO_EXTENSIONS, ext)) return Accepted{MediaKind::Audio, true};
  if (listed(NON_MEDIA_EXTENSIONS, ext)) return Rejected{NOT_MEDIA_REASON};
  return std::nullopt;
}

// The file opened once, never waiting, and read only through it from here
// on, so that a FIFO or a device found in a folder, or put at a file's name
// while the scan runs, cannot hang the scan. A FIFO or a device holds
// nothing to read, as before: an empty file. A size that cannot be read
// counts as not empty.
std::expected<platform::File, Rejected> open_to_classify(const std::filesystem::path& path) {
  auto file = platform::open_source_file(path);
  if (!file) {
    const auto kind = file.error().kind();
    if (kind == platform::ErrorKind::Unsupported) return std::unexpected(Rejected{EMPTY_FILE_REASON});
    return std::unexpected(Rejected{UNREADABLE_REASON});
  }
  auto status = file->metadata();
  if (status && status->size == 0) return std::unexpected(Rejected{EMPTY_FILE_REASON});
  return std::move(*file);
}

bool is_image_demuxer(std::string_view piece) { return piece.ends_with("_pipe") || listed(IMAGE_DEMUXERS, piece); }

}  // namespace

std::string classification_extension(const std::filesystem::path& path) {
  return platform::lower_case_full(engine::extension_text(path));
}

ClassificationOutcome classify_probe_report(const engine::Probe& report) {
  const Rejected not_media{NOT_MEDIA_REASON};
  if (report.format.probe_score.value_or(0) < MIN_PROBE_SCORE) return not_media;
  const std::string_view format_name = report.format.format_name ? *report.format.format_name : std::string_view();
  if (engine::refuses_container(format_name)) return not_media;

  bool picture = false;
  bool sound = false;
  for (const engine::PStream& stream : report.streams) {
    // Cover art is marked by attached_pic 1 alone.
    if (stream.codec_type == "video" && stream.disposition.attached_pic != 1) picture = true;
    if (stream.codec_type == "audio") sound = true;
  }

  if (sound) return Accepted{MediaKind::Audio, picture};
  if (!picture) return not_media;
  if (std::ranges::any_of(engine::format_name_pieces(format_name), is_image_demuxer)) {
    return Accepted{MediaKind::Image, false};
  }
  return Rejected{SILENT_VIDEO_REASON};
}

std::optional<Classification> classify_by_name(std::string_view name) {
  // The extension as the platform's path rules take it from a name.
  const std::size_t dot = name.rfind('.');
  const std::string_view raw = dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
  const bool ascii = std::ranges::all_of(raw, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string ext = ascii ? platform::lower_case_ascii(raw) : platform::lower_case_full(platform::lossy_utf8(raw));
  auto outcome = by_extension(ext);
  if (!outcome) return std::nullopt;
  return Classification{std::move(ext), *outcome};
}

Classification classify_file(const std::filesystem::path& path) {
  return classify_file(engine::ToolSearch::system(), path);
}

Classification classify_file(const engine::ToolSearch& search, const std::filesystem::path& path) {
  Classification result{classification_extension(path), Rejected{NOT_MEDIA_REASON}};
  if (auto outcome = by_extension(result.ext)) {
    result.outcome = *outcome;
    return result;
  }
  auto file = open_to_classify(path);
  if (!file) {
    result.outcome = file.error();
    return result;
  }
  // An empty extension, so that the first bytes alone decide.
  const auto kind = engine::raster::detect_source_kind(*file, "");
  if (kind && *kind != engine::raster::SourceKind::Bmp && *kind != engine::raster::SourceKind::Ico) {
    result.outcome = Accepted{MediaKind::Image, false};
    return result;
  }
  auto report = engine::universal::probe_file(search, platform::descriptor_path(file->descriptor()));
  if (report) result.outcome = classify_probe_report(*report);
  return result;
}

}  // namespace velmarind::commands
