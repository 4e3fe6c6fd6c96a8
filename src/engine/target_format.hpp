#pragma once
// What each target format is and holds, in one row per format: the frame,
// the image road and the audio branch read it instead of comparing names.
// A new target is one row here and one encoder behind it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/job.hpp"
#include "engine/raster/source_kind.hpp"

namespace velmarind::engine {

enum class ImageEncoder : std::uint8_t { Png, Jpeg, Webp, Tiff };

// Where a picture's colour profile and EXIF block go.
enum class MetadataContainer : std::uint8_t {
  PngChunks,     // put in afterwards by the chunk editor
  JpegSegments,  // the same, with the EXIF block limited to one segment
  WebpChunks,    // the same
  TiffTags,      // written by the encoder: the profile and the basic texts only
};

// When a source already in the target's form is copied instead of re-encoded.
enum class PlainCopyRule : std::uint8_t {
  Always,
  UnlessCompact,  // the compact preset re-encodes and keeps whichever is smaller
};

struct ImageTraits {
  raster::SourceKind own_kind;  // a source of this kind is already in the target's form
  PlainCopyRule plain_copy;
  std::array<bool, 3> lossless;  // by preset: keeps every pixel as decoded
  bool holds_alpha;
  bool holds_16_bit;
  std::string_view flattened_note = {};  // when a transparent picture is put onto white
  std::string_view narrowed_note = {};   // when 16-bit samples are narrowed to 8
  MetadataContainer metadata;
  ImageEncoder encoder;
};

enum class AudioEncoder : std::uint8_t { Opus, Vorbis, Mp3, Aac, Flac, Pcm };

struct AudioTraits {
  AudioEncoder encoder;
  // ffmpeg's name of the container that the output's extension would pick:
  // the output reaches ffmpeg as a descriptor, whose name has none.
  std::string_view muxer;
  // Source codecs the container takes as they are (stream copy or plain copy).
  std::array<std::string_view, 5> own_codecs;  // unused slots empty
  // A lossy source above this rate (kbit/s for two channels) is re-encoded
  // under the compact preset instead of copied; none: never.
  std::optional<std::uint32_t> compact_copy_threshold = std::nullopt;
  std::span<const std::uint32_t> sample_rates = {};        // the rates the encoder takes; empty: any
  // Where the encoder takes nearly any rate: the test of a rate, passed with
  // "-ar" only when refused, and then fitted to sample_rates.
  bool (*takes_sample_rate)(std::uint32_t rate) = nullptr;
  // The layouts it takes for the channel counts they cover (ffmpeg's names);
  // empty: any. Another layout gets the nearest of them.
  std::span<const std::string_view> channel_layouts = {};
  bool needs_named_layout = false;  // an unnamed layout is given ffmpeg's standard one for its count
  std::optional<std::uint32_t> max_channels = std::nullopt;  // more are mixed down to this many
  std::string_view mixed_down_note = {};
  std::string_view layout_note = {};  // "{}" the source's layout, then the one used
  bool holds_cover = false;
  // The picture codecs its container stores as they are; a cover in any
  // other is re-encoded to PNG, which every one of them stores.
  std::span<const std::string_view> cover_codecs = {};
  std::string_view tags_note = {};  // when the source's tags cannot all be kept
  std::span<const std::string_view> muxer_arguments = {};  // after the codec's, before the output
};

struct TargetFormat {
  std::string_view name;       // as the page sends it
  std::string_view extension;  // of the output file
  std::string_view label;      // as notes name it
  std::optional<ImageTraits> image = std::nullopt;
  std::optional<AudioTraits> audio = std::nullopt;
};

// Every row: the image targets, then the audio targets.
std::span<const TargetFormat> target_formats();

// The row of a target name, compared byte for byte; none for any other text.
const TargetFormat* find_target_format(std::string_view name);
const ImageTraits* find_image_target(std::string_view name);
const AudioTraits* find_audio_target(std::string_view name);

}  // namespace velmarind::engine
