#include "engine/target_format.hpp"

#include <algorithm>

#include "engine/audio.hpp"
#include "engine/raster/convert_image.hpp"

namespace velmarind::engine {

namespace {

using raster::SourceKind;

constexpr std::string_view MP3_STEREO_NOTE = "MP3 admite 2 canales: se mezcló a estéreo.";
constexpr std::string_view AAC_TAGS_NOTE = "AAC sin contenedor no admite etiquetas: no se incluyeron.";
constexpr std::string_view WAV_TAGS_NOTE = "WAV solo guarda etiquetas básicas.";

// ffmpeg writes ID3v2.4 unless told; many players read only v2.3.
constexpr std::array<std::string_view, 2> MP3_MUXER_ARGUMENTS = {"-id3v2_version", "3"};

constexpr std::array<bool, 3> ALWAYS_LOSSLESS = {true, true, true};
constexpr std::array<bool, 3> NEVER_LOSSLESS = {false, false, false};
constexpr std::array<bool, 3> LOSSLESS_PRESET_ONLY = {true, false, false};

// Fields left out of a row hold nothing: no note, no limit, any rate.
constexpr std::array<TargetFormat, 11> TARGET_FORMATS = {{
    {.name = "png",
     .extension = "png",
     .label = "PNG",
     .image = ImageTraits{.own_kind = SourceKind::Png,
                          .plain_copy = PlainCopyRule::Always,
                          .lossless = ALWAYS_LOSSLESS,
                          .holds_alpha = true,
                          .holds_16_bit = true,
                          .metadata = MetadataContainer::PngChunks,
                          .encoder = ImageEncoder::Png}},
    {.name = "webp",
     .extension = "webp",
     .label = "WEBP",
     .image = ImageTraits{.own_kind = SourceKind::Webp,
                          .plain_copy = PlainCopyRule::UnlessCompact,
                          .lossless = LOSSLESS_PRESET_ONLY,
                          .holds_alpha = true,
                          .holds_16_bit = false,
                          .narrowed_note = raster::WEBP_DEPTH_NOTE,
                          .metadata = MetadataContainer::WebpChunks,
                          .encoder = ImageEncoder::Webp}},
    {.name = "jpeg",
     .extension = "jpg",
     .label = "JPEG",
     .image = ImageTraits{.own_kind = SourceKind::Jpeg,
                          .plain_copy = PlainCopyRule::UnlessCompact,
                          .lossless = NEVER_LOSSLESS,
                          .holds_alpha = false,
                          .holds_16_bit = false,
                          .flattened_note = raster::JPEG_TRANSPARENCY_NOTE,
                          .narrowed_note = raster::JPEG_DEPTH_NOTE,
                          .metadata = MetadataContainer::JpegSegments,
                          .encoder = ImageEncoder::Jpeg}},
    {.name = "tiff",
     .extension = "tiff",
     .label = "TIFF",
     .image = ImageTraits{.own_kind = SourceKind::Tiff,
                          .plain_copy = PlainCopyRule::Always,
                          .lossless = ALWAYS_LOSSLESS,
                          .holds_alpha = true,
                          .holds_16_bit = true,
                          .metadata = MetadataContainer::TiffTags,
                          .encoder = ImageEncoder::Tiff}},
    {.name = "webm",
     .extension = "webm",
     .label = "WEBM",
     .audio = AudioTraits{.encoder = AudioEncoder::Opus,
                          .own_codecs = {"opus", "vorbis"},
                          .compact_copy_threshold = 64,
                          .sample_rates = OPUS_SAMPLE_RATES}},
    {.name = "mp3",
     .extension = "mp3",
     .label = "MP3",
     .audio = AudioTraits{.encoder = AudioEncoder::Mp3,
                          .own_codecs = {"mp3"},
                          .compact_copy_threshold = 130,
                          .sample_rates = MP3_SAMPLE_RATES,
                          .max_channels = 2,
                          .mixed_down_note = MP3_STEREO_NOTE,
                          .holds_cover = true,
                          .muxer_arguments = MP3_MUXER_ARGUMENTS}},
    {.name = "wav",
     .extension = "wav",
     .label = "WAV",
     .audio = AudioTraits{.encoder = AudioEncoder::Pcm,
                          .own_codecs = {"pcm_u8", "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le"},
                          .tags_note = WAV_TAGS_NOTE}},
    {.name = "flac",
     .extension = "flac",
     .label = "FLAC",
     .audio = AudioTraits{.encoder = AudioEncoder::Flac, .own_codecs = {"flac"}, .holds_cover = true}},
    {.name = "aac",
     .extension = "aac",
     .label = "AAC",
     .audio = AudioTraits{.encoder = AudioEncoder::Aac,
                          .own_codecs = {"aac"},
                          .compact_copy_threshold = 112,
                          .sample_rates = AAC_SAMPLE_RATES,
                          .tags_note = AAC_TAGS_NOTE}},
    {.name = "m4a",
     .extension = "m4a",
     .label = "M4A",
     .audio = AudioTraits{.encoder = AudioEncoder::Aac,
                          .own_codecs = {"aac", "alac"},
                          .compact_copy_threshold = 112,
                          .sample_rates = AAC_SAMPLE_RATES,
                          .holds_cover = true}},
    {.name = "ogg",
     .extension = "ogg",
     .label = "OGG",
     .audio = AudioTraits{.encoder = AudioEncoder::Vorbis,
                          .own_codecs = {"opus", "vorbis"},
                          .compact_copy_threshold = 112}},
}};

}  // namespace

std::span<const TargetFormat> target_formats() { return TARGET_FORMATS; }

const TargetFormat* find_target_format(std::string_view name) {
  const auto found = std::ranges::find(TARGET_FORMATS, name, &TargetFormat::name);
  return found == TARGET_FORMATS.end() ? nullptr : &*found;
}

const ImageTraits* find_image_target(std::string_view name) {
  const TargetFormat* format = find_target_format(name);
  return format && format->image ? &*format->image : nullptr;
}

const AudioTraits* find_audio_target(std::string_view name) {
  const TargetFormat* format = find_target_format(name);
  return format && format->audio ? &*format->audio : nullptr;
}

}  // namespace velmarind::engine
