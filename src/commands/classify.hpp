#pragma once
// Whether a file found by the scan is taken as an image, as an audio source
// (a video counts as one: its sound is converted) or set aside with a reason.
// Listed extensions decide by name alone; only unlisted ones are opened.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/job.hpp"
#include "engine/raster/source_kind.hpp"
#include "engine/tools.hpp"
#include "engine/universal/probe_file.hpp"

namespace velmarind::commands {

// The four reasons a file is set aside, as the page shows them.
inline constexpr std::string_view NOT_MEDIA_REASON = "No es imagen, audio ni video";
inline constexpr std::string_view UNREADABLE_REASON = "No se pudo leer: revisá los permisos";
inline constexpr std::string_view EMPTY_FILE_REASON = "El archivo está vacío";
inline constexpr std::string_view SILENT_VIDEO_REASON = "Es un video sin sonido: no hay audio para extraer";

// Consulted in this order: images, camera RAW (the table source recognition
// uses too), audio, video, and what is surely not media.
inline constexpr std::array<std::string_view, 40> IMAGE_EXTENSIONS = {
    "png", "webp", "jpg", "jpeg", "jpe", "jfif", "heic", "heif", "hif", "avif", "tif", "tiff", "gif", "bmp",
    "dib", "ico", "tga", "svg", "svgz", "psd", "psb", "jxl", "jp2", "j2k", "jpf", "jpx", "exr", "hdr",
    "qoi", "dds", "pcx", "ppm", "pgm", "pbm", "pnm", "pam", "sgi", "dpx", "xbm", "xpm",
};
using engine::raster::RAW_EXTENSIONS;
inline constexpr std::array<std::string_view, 30> AUDIO_EXTENSIONS = {
    "webm", "mp3", "wav", "flac", "aac", "m4a", "ogg", "oga", "opus", "aif", "aiff", "aifc", "caf", "wma", "alac",
    "ape", "wv", "mka", "ac3", "eac3", "dts", "amr", "mp2", "mpc", "spx", "tta", "au", "snd", "m4b", "3ga",
};
inline constexpr std::array<std::string_view, 20> VIDEO_EXTENSIONS = {
    "mp4", "mov", "mkv", "avi", "m4v", "wmv", "asf", "flv", "f4v", "3gp",
    "3g2", "ts", "mts", "m2ts", "mpg", "mpeg", "vob", "ogv", "divx", "mxf",
};
inline constexpr std::array<std::string_view, 61> NON_MEDIA_EXTENSIONS = {
    "txt", "md", "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "csv", "json", "xml", "yml", "yaml",
    "toml", "html", "htm", "css", "js", "mjs", "jsx", "tsx", "py", "rs", "c", "h", "cpp", "java", "sh", "ps1",
    "bat", "exe", "dll", "msi", "zip", "rar", "7z", "gz", "tar", "lnk", "url", "ini", "log", "db", "sqlite",
    "ttf", "otf", "woff", "woff2", "map", "lock", "asd", "als", "vst3", "m3u", "m3u8", "pls", "cue", "srt", "vtt",
};

// Pieces of ffprobe's format_name that refuse a file whatever its streams;
// the conversion refuses the same containers.
using engine::REJECTED_DEMUXERS;
// Pieces that make a picture-only file an image; every "*_pipe" does too.
inline constexpr std::array<std::string_view, 6> IMAGE_DEMUXERS = {"gif", "ico", "apng", "fits", "image2", "jpegxl_anim"};

// ffprobe's guesses below this score are not trusted.
inline constexpr std::uint64_t MIN_PROBE_SCORE = 26;

struct Accepted {
  engine::MediaKind kind = engine::MediaKind::Image;
  bool isVideo = false;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};

struct Rejected {
  std::string_view reason;  // one of the four reasons above
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

using ClassificationOutcome = std::variant<Accepted, Rejected>;

struct Classification {
  std::string ext;  // without the dot, fully lower-cased; empty when the name has none
  ClassificationOutcome outcome;
  friend bool operator==(const Classification&, const Classification&) = default;
};

// The file name's extension as text, with full Unicode lower-casing.
std::string classification_extension(const std::filesystem::path& path);

// What ffprobe's whole report on a file says of it (score, refused
// containers, picture and sound streams).
ClassificationOutcome classify_probe_report(const engine::Probe& report);

// The outcome when the name's extension alone decides (a listed one): the
// file is not touched. `name` is the last component, as bytes.
std::optional<Classification> classify_by_name(std::string_view name);

// Never fails: every problem is one of the rejections. Keeps no state, so
// any number of calls may run at once.
Classification classify_file(const std::filesystem::path& path);
Classification classify_file(const engine::ToolSearch& search, const std::filesystem::path& path);

}  // namespace velmarind::commands
