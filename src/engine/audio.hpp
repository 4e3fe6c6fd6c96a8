#pragma once
// The audio branch of a job: from the reserved output name to a written
// partial file. ffprobe says what the source holds; the plan is a plain
// copy, a stream copy into the target's container, or a re-encode.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/helper_arguments.hpp"
#include "engine/job.hpp"
#include "engine/partial_file.hpp"
#include "engine/probe.hpp"
#include "engine/tools.hpp"

namespace velmarind::engine {

inline constexpr std::string_view SAMPLE_RATE_NOTE =
    "Se ajustó la tasa de muestreo de {} Hz a {} Hz (límite del formato).";

enum class AudioPlan : std::uint8_t { PlainCopy, StreamCopy, Reencode };

// What the plan needs to know of the source's first audio stream.
struct AudioStreamInfo {
  std::string codec;  // may be empty
  bool float_samples = false;
  std::uint32_t bit_depth = 64;
  bool bit_depth_known = false;
  std::uint32_t sample_rate = 0;
  bool sample_rate_known = false;
  std::uint32_t channels = 2;  // at least 1
  std::string channel_layout;  // ffmpeg's name; empty when the layout is unnamed
  std::uint64_t bitrate_kbps = 0;
  bool has_bitrate = false;
  bool has_tags = false;
  // Tags of the audio stream that the file's own tags lack (Ogg and WebM
  // keep a song's tags there), to be carried into the output's tags; minus
  // the ones that describe the track itself, which are dropped.
  bool stream_tags_fill_gaps = false;
  std::vector<std::string> track_tags_to_drop;
  std::uint32_t audio_stream_index = 0;
  std::optional<std::uint32_t> cover_stream_index;
  std::string cover_codec;  // ffprobe's name of the cover's codec; empty when there is no cover
  bool has_real_video = false;

  friend bool operator==(const AudioStreamInfo&, const AudioStreamInfo&) = default;
};

// An unsigned decimal count, trimmed of Unicode white space, with an optional
// leading "+"; none for anything else or for a value beyond 64 bits.
std::optional<std::uint64_t> parse_count_text(const std::optional<std::string>& text);

bool is_lossless_codec(std::string_view codec);
bool supports_cover_art(std::string_view target);

// "-ar" and the rate to pass for a target with these allowed rates (none
// when the rate is unknown); a rate the target cannot keep adds the note.
std::vector<std::string> fit_sample_rate(bool rate_known, std::uint32_t rate, std::span<const std::uint32_t> allowed,
                                         std::vector<std::string>& notes);

// The first audio stream and what surrounds it; NoAudio when there is none.
std::expected<AudioStreamInfo, ConversionError> audio_stream_info(const Probe& probe);

// The plan with its codec arguments (re-encode only) and the job's notes:
// the codec notes, then the container notes.
struct AudioDecision {
  AudioPlan plan = AudioPlan::Reencode;
  std::vector<std::string> codec_arguments;
  std::vector<std::string> notes;

  friend bool operator==(const AudioDecision&, const AudioDecision&) = default;
};

// Unsupported when the target is not an audio target.
std::expected<AudioDecision, ConversionError> decide_audio(const JobSpec& job, const AudioStreamInfo& info);

// Where ffmpeg finds the partial file it writes: the descriptor it is handed.
inline constexpr std::string_view HANDED_OUTPUT = "/proc/self/fd/3";

// ffmpeg's whole command line for a stream copy or a re-encode into
// `output`, in the target's container named explicitly; `whitelist` is
// demuxer_whitelist_blocking's (none when empty).
std::vector<std::string> ffmpeg_arguments(const JobSpec& job, const AudioStreamInfo& info,
                                          const AudioDecision& decision, const std::filesystem::path& output,
                                          std::string_view whitelist = {});

// When a cover that FLAC cannot hold (its metadata blocks end at 16 MiB) was
// left out of the output.
inline constexpr std::string_view FLAC_COVER_TOO_LARGE_NOTE =
    "La carátula supera el límite de 16 MiB de FLAC: no se incluyó.";

// The audio job with the helper programs looked for (and listed) where the
// search says; it waits for them.
std::expected<WrittenOutput, ConversionError> convert_audio_with_tools(const JobSpec& job, PartialFile& partial,
                                                                       const ToolSearch& search);

}  // namespace velmarind::engine
