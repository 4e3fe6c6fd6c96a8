#pragma once
// Every command line given to ffprobe and ffmpeg, in one place: how a source
// is handed to them (which readers and protocols they may use) and each
// run's own arguments around it.

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools.hpp"

namespace velmarind::engine {

// Pieces of a demuxer's name that refuse a file whatever its streams:
// containers that read other files (playlists, concat lists, manifests) or
// that stand for no file of their own.
inline constexpr std::array<std::string_view, 15> REJECTED_DEMUXERS = {
    "tty", "bin", "xbin", "adf", "idf", "hls", "applehttp", "concat", "dash", "imf", "sdp", "rtsp",
    "ffmetadata", "lavfi", "data",
};

// A demuxer name (ffprobe's format_name) cut at every comma, empty pieces included.
std::vector<std::string_view> format_name_pieces(std::string_view format_name);
// Whether any piece of the name is one of REJECTED_DEMUXERS.
bool refuses_container(std::string_view format_name);
// Whether the image-sequence reader reads the file, which then gets
// SINGLE_FILE_ARGUMENTS before ffmpeg's "-i".
bool read_as_image_sequence(std::string_view format_name);

// The whitelists already asked of each program, for as long as their owner
// lives. Only a list a program gave is kept: one that failed (killed, out of
// time) is asked again, so a passing fault never turns the refusal off.
class DemuxerWhitelists {
 public:
  std::optional<std::string> find(const std::filesystem::path& program) const;
  void keep(const std::filesystem::path& program, std::string whitelist);

 private:
  mutable std::mutex lock_;
  std::map<std::filesystem::path, std::string> known_;
};

// Every demuxer the named program knows except the refused ones, joined by
// commas, for "-format_whitelist": a playlist or a list of other files is
// then refused as soon as it is recognised, before any of its entries is
// opened. Asked of the program ("-demuxers") and kept in the search's
// whitelists; empty when the program gives no such list.
std::string demuxer_whitelist_blocking(const ToolSearch& search, std::string_view name);

// How every run gets its source, before the path: the demuxer whitelist
// (left out when empty) and local files and pipes only.
std::vector<std::string> source_arguments(std::string_view whitelist);
inline constexpr std::array<std::string_view, 2> SINGLE_FILE_ARGUMENTS = {"-pattern_type", "none"};

// ffprobe's description of one file as JSON, followed by the source
// arguments, SINGLE_FILE_ARGUMENTS (no pattern: the image-sequence reader
// would take "x%d.ppm" as x1.ppm, x2.ppm and so on), "-i" and the path.
inline constexpr std::array<std::string_view, 6> PROBE_ARGUMENTS = {"-v", "error", "-print_format", "json",
                                                                     "-show_format", "-show_streams"};
std::vector<std::string> probe_arguments(const std::filesystem::path& path, std::string_view whitelist);

// The audio conversion: these, the source arguments, "-i" and the path, then
// the mapping and codec arguments. An output stream that receives nothing
// (a source cut short before its first sample) makes ffmpeg fail instead of
// writing a file without sound.
inline constexpr std::array<std::string_view, 7> FFMPEG_LEAD_ARGUMENTS = {
    "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-abort_on", "empty_output_stream"};
std::vector<std::string> audio_lead_arguments(const std::filesystem::path& path, std::string_view whitelist);

// The decoding of one picture to raw samples on standard output: these, the
// source arguments, "-noautorotate", "-i" and the path, then the mapping, the
// output pixel format and the raw output.
inline constexpr std::array<std::string_view, 3> FFMPEG_DECODE_ARGUMENTS = {"-nostdin", "-v", "error"};
inline constexpr std::array<std::string_view, 5> FFMPEG_DECODE_ARGUMENTS_AFTER_INPUT = {
    "-map", "0:v:0", "-frames:v", "1", "-pix_fmt"};
inline constexpr std::array<std::string_view, 5> FFMPEG_DECODE_ARGUMENTS_AFTER_FORMAT = {
    "-c:v", "rawvideo", "-f", "rawvideo", "pipe:1"};
// The container name ffprobe gave says whether the path must be kept from
// being read as a pattern of file names.
std::vector<std::string> ffmpeg_decode_arguments(const std::filesystem::path& path, std::string_view output_format,
                                                 std::string_view format_name, std::string_view whitelist = {});

}  // namespace velmarind::engine
