/*
 * Describes every output format in one constant table and finds its rows by name. The notes, rate
 * lists, layout lists and cover lists are building blocks that the rows refer to through string
 * views and spans, so they have to stand before the table and live as long as it does.
 * find_target_format scans the rows; the image and audio lookups go through it and return a
 * pointer into the row it found. Everything is fixed at compile time, so lookups need no set-up,
 * order or locking, and what they return stays valid for the whole run.
 */
#include "engine/target_format.hpp"

#include <algorithm>


namespace velmarind::engine {

namespace {

using raster::SourceKind;

// Goes with holds_alpha = false, which only the jpeg row has; the other image rows hold alpha and
// leave flattened_note empty.
constexpr std::string_view JPEG_TRANSPARENCY_NOTE = "JPEG no admite transparencia: se rellenó con fondo blanco.";
// Goes with holds_16_bit = false. The jpeg and webp rows each name their own format in the text,
// while png and tiff keep 16 bits and need no such note.
constexpr std::string_view JPEG_DEPTH_NOTE = "JPEG guarda 8 bits por canal: se redujo desde 16 bits.";
constexpr std::string_view WEBP_DEPTH_NOTE = "WEBP guarda 8 bits por canal: se redujo desde 16 bits.";

// The 2 in the text repeats max_channels of the mp3 row by hand; nothing ties the two together, so
// they must be changed together.
constexpr std::string_view MP3_STEREO_NOTE = "MP3 admite 2 canales: se mezcló a estéreo.";
// Belongs to the aac row, whose muxer is adts. The m4a row uses the same encoder in another
// container and carries no tags note.
constexpr std::string_view AAC_TAGS_NOTE = "AAC sin contenedor no admite etiquetas: no se incluyeron.";
constexpr std::string_view WAV_TAGS_NOTE = "WAV solo guarda etiquetas básicas.";

// 7.1 is eight channels (7 + 1), the max_channels of the webm and flac rows. A changed limit there
// needs a changed text here.
constexpr std::string_view WEBM_MIXED_DOWN_NOTE = "WEBM admite hasta 8 canales: se mezcló a 7.1.";
constexpr std::string_view FLAC_MIXED_DOWN_NOTE = "FLAC admite hasta 8 canales: se mezcló a 7.1.";
// Sixteen is max_channels of the aac and m4a rows, again written out by hand.
constexpr std::string_view AAC_MIXED_DOWN_NOTE = "AAC admite hasta 16 canales: se mezcló a 16 canales.";
constexpr std::string_view M4A_MIXED_DOWN_NOTE = "M4A admite hasta 16 canales: se mezcló a 16 canales.";
// The layout notes have two slots, filled in order: first the source's layout, then the one used.
// With 4.0 and quad this one ends in "canales 4.0: se usó quad". Swapping the two values would
// still format without an error but say the opposite.
constexpr std::string_view WEBM_LAYOUT_NOTE = "WEBM no admite la distribución de canales {}: se usó {}.";
constexpr std::string_view OGG_LAYOUT_NOTE = "OGG no admite la distribución de canales {}: se usó {}.";
constexpr std::string_view AAC_LAYOUT_NOTE = "AAC no admite la distribución de canales {}: se usó {}.";
constexpr std::string_view M4A_LAYOUT_NOTE = "M4A no admite la distribución de canales {}: se usó {}.";

// Opus and Vorbis place up to eight channels only in these layouts, one per
// count (their shared channel mapping); libopus refuses any other, libvorbis
// would take the channels for these and misplace them.
constexpr std::array<std::string_view, 8> XIPH_CHANNEL_LAYOUTS = {"mono", "stereo", "3.0", "quad",
                                                                  "5.0",  "5.1",    "6.1", "7.1"};
// ffmpeg's AAC encoder writes these by their standard channel configuration;
// any other goes into a program config element that players and ffprobe
// mostly read as an unknown layout.
constexpr std::array<std::string_view, 7> AAC_CHANNEL_LAYOUTS = {"mono", "stereo", "3.0", "4.0", "5.0", "5.1", "7.1"};

// The rates each encoder takes.
constexpr std::array<std::uint32_t, 13> AAC_SAMPLE_RATES = {7350,  8000,  11025, 12000, 16000, 22050, 24000,
                                                            32000, 44100, 48000, 64000, 88200, 96000};
// The AAC list without 7350, 64000, 88200 and 96000. The mp3 row has no takes_sample_rate, so this
// list alone decides: 96000 Hz is in it for aac but not for mp3.
constexpr std::array<std::uint32_t, 9> MP3_SAMPLE_RATES = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
// 44100 is not among them, so a source at that common rate does not fit the webm row as it is.
constexpr std::array<std::uint32_t, 5> OPUS_SAMPLE_RATES = {8000, 12000, 16000, 24000, 48000};

// The rates a refused one is fitted to; the encoders take nearly any other.
constexpr std::array<std::uint32_t, 15> FLAC_FITTED_RATES = {8000,  11025, 12000, 16000,  22050,  24000,  32000, 44100,
                                                             48000, 88200, 96000, 176400, 192000, 352800, 384000};
// Every entry of a fitted list has to pass its row's own rate test, or a refused rate would be
// fitted to another refused one. That is why this list stops at 192000, while the FLAC list may go
// on to 384000.
constexpr std::array<std::uint32_t, 11> VORBIS_FITTED_RATES = {8000,  11025, 16000, 22050,  32000, 44100,
                                                               48000, 88200, 96000, 176400, 192000};
// ffmpeg's FLAC encoder writes any rate below 65535 Hz, and tens of Hz up
// to 655340; libvorbis has no setup above 200 kHz.
bool flac_takes_rate(std::uint32_t rate) { return rate < 65535 || (rate % 10 == 0 && rate < 655350); }
// The bound is inclusive: 200000 passes, 200001 does not. In the FLAC test above, 65534 passes by
// the first condition and 88200 by the second, but 65535 fails both, since it is not below 65535
// and leaves 5 when divided by 10.
bool vorbis_takes_rate(std::uint32_t rate) { return rate <= 200000; }

// ffmpeg writes ID3v2.4 unless told; many players read only v2.3.
constexpr std::array<std::string_view, 2> MP3_MUXER_ARGUMENTS = {"-id3v2_version", "3"};
// What each muxer writes as a cover (ID3v2 APIC, FLAC PICTURE, MP4 covr).
constexpr std::array<std::string_view, 5> MP3_COVER_CODECS = {"mjpeg", "png", "gif", "bmp", "tiff"};
// No gif here, unlike the MP3 list: a GIF cover stays as it is in mp3 but has to be re-encoded for
// flac. The fallback is PNG, so "png" must stay in each of these lists.
constexpr std::array<std::string_view, 4> FLAC_COVER_CODECS = {"mjpeg", "png", "bmp", "tiff"};
// Neither gif nor tiff here, so covers in both are re-encoded for m4a.
constexpr std::array<std::string_view, 3> M4A_COVER_CODECS = {"mjpeg", "png", "bmp"};

// One slot per preset, so the slots must keep the order in which the presets are indexed. A new
// preset needs a fourth slot in all three arrays and in ImageTraits::lossless.
constexpr std::array<bool, 3> ALWAYS_LOSSLESS = {true, true, true};
constexpr std::array<bool, 3> NEVER_LOSSLESS = {false, false, false};
// Used by webp, which can encode either way: only the preset at index 0 keeps the pixels exactly.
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
                          .narrowed_note = WEBP_DEPTH_NOTE,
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
                          .flattened_note = JPEG_TRANSPARENCY_NOTE,
                          .narrowed_note = JPEG_DEPTH_NOTE,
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
     .audio = AudioTraits{.encoder = AudioEncoder::Opus, .muxer = "webm",
                          .own_codecs = {"opus", "vorbis"},
                          .compact_copy_threshold = 64,
                          .sample_rates = OPUS_SAMPLE_RATES,
                          .channel_layouts = XIPH_CHANNEL_LAYOUTS,
                          .max_channels = 8,
                          .mixed_down_note = WEBM_MIXED_DOWN_NOTE,
                          .layout_note = WEBM_LAYOUT_NOTE}},
    {.name = "mp3",
     .extension = "mp3",
     .label = "MP3",
     .audio = AudioTraits{.encoder = AudioEncoder::Mp3, .muxer = "mp3",
                          .own_codecs = {"mp3"},
                          .compact_copy_threshold = 130,
                          .sample_rates = MP3_SAMPLE_RATES,
                          .max_channels = 2,
                          .mixed_down_note = MP3_STEREO_NOTE,
                          .holds_cover = true,
                          .cover_codecs = MP3_COVER_CODECS,
                          .muxer_arguments = MP3_MUXER_ARGUMENTS}},
    {.name = "wav",
     .extension = "wav",
     .label = "WAV",
     .audio = AudioTraits{.encoder = AudioEncoder::Pcm, .muxer = "wav",
                          .own_codecs = {"pcm_u8", "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le"},
                          .tags_note = WAV_TAGS_NOTE}},
    {.name = "flac",
     .extension = "flac",
     .label = "FLAC",
     .audio = AudioTraits{.encoder = AudioEncoder::Flac, .muxer = "flac",
                          .own_codecs = {"flac"},
                          .sample_rates = FLAC_FITTED_RATES,
                          .takes_sample_rate = flac_takes_rate,
                          .max_channels = 8,
                          .mixed_down_note = FLAC_MIXED_DOWN_NOTE,
                          .holds_cover = true,
                          .cover_codecs = FLAC_COVER_CODECS}},
    {.name = "aac",
     .extension = "aac",
     .label = "AAC",
     .audio = AudioTraits{.encoder = AudioEncoder::Aac, .muxer = "adts",
                          .own_codecs = {"aac"},
                          .compact_copy_threshold = 112,
                          .sample_rates = AAC_SAMPLE_RATES,
                          .channel_layouts = AAC_CHANNEL_LAYOUTS,
                          .needs_named_layout = true,
                          .max_channels = 16,
                          .mixed_down_note = AAC_MIXED_DOWN_NOTE,
                          .layout_note = AAC_LAYOUT_NOTE,
                          .tags_note = AAC_TAGS_NOTE}},
    {.name = "m4a",
     .extension = "m4a",
     .label = "M4A",
     .audio = AudioTraits{.encoder = AudioEncoder::Aac, .muxer = "ipod",
                          .own_codecs = {"aac", "alac"},
                          .compact_copy_threshold = 112,
                          .sample_rates = AAC_SAMPLE_RATES,
                          .channel_layouts = AAC_CHANNEL_LAYOUTS,
                          .needs_named_layout = true,
                          .max_channels = 16,
                          .mixed_down_note = M4A_MIXED_DOWN_NOTE,
                          .layout_note = M4A_LAYOUT_NOTE,
                          .holds_cover = true,
                          .cover_codecs = M4A_COVER_CODECS}},
    {.name = "ogg",
     .extension = "ogg",
     .label = "OGG",
     .audio = AudioTraits{.encoder = AudioEncoder::Vorbis, .muxer = "ogg",
                          .own_codecs = {"opus", "vorbis"},
                          .compact_copy_threshold = 112,
                          .sample_rates = VORBIS_FITTED_RATES,
                          .takes_sample_rate = vorbis_takes_rate,
                          .channel_layouts = XIPH_CHANNEL_LAYOUTS,
                          .layout_note = OGG_LAYOUT_NOTE}},
}};

}  // namespace

// A view of the table itself, not a copy; callers see the rows in the order written above.
std::span<const TargetFormat> target_formats() { return TARGET_FORMATS; }

// Compares the name field only, exactly and with case: "jpeg" finds its row, but "jpg", which is
// that row's extension, and "JPEG", its label, find nothing. The first match wins, so names must
// stay unique.
const TargetFormat* find_target_format(std::string_view name) {
  const auto found = std::ranges::find(TARGET_FORMATS, name, &TargetFormat::name);
  // end() has to be ruled out first, because dereferencing it is undefined; &* then turns the
  // iterator into a plain pointer.
  return found == TARGET_FORMATS.end() ? nullptr : &*found;
}

// Gives null both for an unknown name and for a known one of the other kind, such as "mp3", so a
// caller cannot tell these apart from the result.
const ImageTraits* find_image_target(std::string_view name) {
  const TargetFormat* format = find_target_format(name);
  // The pointer leads into the optional inside the constant row, so the caller neither owns it nor
  // has to copy it.
  return format && format->image ? &*format->image : nullptr;
}

// The counterpart for sound: "png" gives null here. Each row fills either image or audio, so no
// name is answered by both lookups.
const AudioTraits* find_audio_target(std::string_view name) {
  const TargetFormat* format = find_target_format(name);
  return format && format->audio ? &*format->audio : nullptr;
}

}  // namespace velmarind::engine
