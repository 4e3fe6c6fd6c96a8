#include "engine/audio.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "engine/target_format.hpp"
#include "engine/universal/probe_file.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace velmarind::engine {

namespace fs = std::filesystem;

namespace {

// By preset: lossless, balanced, compact.
using PresetTable = std::array<std::uint32_t, 3>;
using PresetTexts = std::array<std::string_view, 3>;
// Kilobits per second for two channels; scaled_rate adapts them to the real count.
constexpr PresetTable OPUS_BITRATES = {256, 128, 64};
constexpr PresetTable AAC_BITRATES = {320, 192, 112};
// The two quality scales run in opposite directions: for libmp3lame 0 is the best, for libvorbis
// 10 is.
constexpr PresetTexts MP3_QUALITIES = {"0", "2", "5"};
constexpr PresetTexts VORBIS_QUALITIES = {"10", "6", "3"};
// The level trades encoding time for size and leaves the sound alone.
constexpr PresetTexts FLAC_COMPRESSION_LEVELS = {"5", "5", "8"};

constexpr std::string_view LOSSY_TO_WAV_NOTE = "El original ya tenía pérdida: WAV no recupera esa calidad.";
constexpr std::string_view LOSSY_TO_FLAC_NOTE = "El original ya tenía pérdida: FLAC no recupera esa calidad.";
constexpr std::string_view FLAC_DEPTH_NOTE = "FLAC guarda hasta 24 bits: se ajustó la profundidad.";
// A format string, unlike the three notes above: the placeholder takes the target's label.
constexpr std::string_view NO_COVER_NOTE = "{} no admite carátula: no se incluyó.";

// Holds only while Preset numbers its values in the column order of the tables above; a value past
// the third would index beyond them.
std::size_t preset_index(Preset preset) { return static_cast<std::size_t>(preset); }

// Empty entries of own_codecs are skipped, so a source whose codec ffprobe did not name (an empty
// string) never matches one and ends up re-encoded.
bool is_own_codec(const AudioTraits& target, std::string_view codec) {
  return std::ranges::any_of(target.own_codecs, [&](std::string_view c) { return !c.empty() && c == codec; });
}

// max(channels × T / 2, T / 2), each division rounding down.
std::uint64_t scaled_rate(std::uint32_t channels, std::uint32_t per_two_channels) {
  // With T = 256, six channels give 768, one gives 128, and zero would still give 128. The product
  // is taken in 64 bits, where two 32-bit factors cannot overflow.
  return std::max(std::uint64_t{channels} * per_two_channels / 2, std::uint64_t{per_two_channels} / 2);
}

std::string kbits(std::uint64_t n) { return fmt::format("{}k", n); }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return platform::lower_case_ascii(a) == platform::lower_case_ascii(b);
}

// Works by code point, since white space such as U+00A0 takes more than one byte in UTF-8. A
// malformed sequence decodes to a negative value and stops the trimming on that side. The result
// is a view into the caller's text.
std::string_view trim_unicode_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // Walks back no further than begin, so text that is all white space comes out empty.
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// ffmpeg has no 24-bit sample format: such samples travel in s32, and the raw-sample option tells
// the encoder that only 24 bits count.
std::vector<std::string> flac_depth_arguments(bool twenty_four_bits) {
  if (twenty_four_bits) return {"-sample_fmt", "s32", "-bits_per_raw_sample", "24"};
  return {"-sample_fmt", "s16"};
}

// ffmpeg's standard layouts and their channels.
struct NamedLayout {
  std::string_view name;
  std::string_view channels;
};
// The order matters: fit_channels guesses an unnamed layout as the first entry with the right
// count, so three channels mean "2.1", six mean "5.1", and "downmix" at the end never wins over
// "stereo".
constexpr NamedLayout NAMED_LAYOUTS[] = {
    {"mono", "FC"},
    {"stereo", "FL+FR"},
    {"2.1", "FL+FR+LFE"},
    {"3.0", "FL+FR+FC"},
    {"3.0(back)", "FL+FR+BC"},
    {"4.0", "FL+FR+FC+BC"},
    {"quad", "FL+FR+BL+BR"},
    {"quad(side)", "FL+FR+SL+SR"},
    {"3.1", "FL+FR+FC+LFE"},
    {"5.0", "FL+FR+FC+BL+BR"},
    {"5.0(side)", "FL+FR+FC+SL+SR"},
    {"4.1", "FL+FR+FC+LFE+BC"},
    {"5.1", "FL+FR+FC+LFE+BL+BR"},
    {"5.1(side)", "FL+FR+FC+LFE+SL+SR"},
    {"6.0", "FL+FR+FC+BC+SL+SR"},
    {"6.0(front)", "FL+FR+FLC+FRC+SL+SR"},
    {"hexagonal", "FL+FR+FC+BL+BR+BC"},
    {"6.1", "FL+FR+FC+LFE+BC+SL+SR"},
    {"6.1(back)", "FL+FR+FC+LFE+BL+BR+BC"},
    {"6.1(front)", "FL+FR+LFE+FLC+FRC+SL+SR"},
    {"7.0", "FL+FR+FC+BL+BR+SL+SR"},
    {"7.0(front)", "FL+FR+FC+FLC+FRC+SL+SR"},
    {"7.1", "FL+FR+FC+LFE+BL+BR+SL+SR"},
    {"7.1(wide)", "FL+FR+FC+LFE+BL+BR+FLC+FRC"},
    {"7.1(wide-side)", "FL+FR+FC+LFE+FLC+FRC+SL+SR"},
    {"octagonal", "FL+FR+FC+BL+BR+BC+SL+SR"},
    {"downmix", "DL+DR"},
};

// The parts are views into text, so they live no longer than it does. Text without a "+" comes
// back as one part, even when it is empty.
std::vector<std::string_view> split_channels(std::string_view text) {
  std::vector<std::string_view> channels;
  for (;;) {
    const auto plus = text.find('+');
    channels.push_back(text.substr(0, plus));
    if (plus == std::string_view::npos) return channels;
    text.remove_prefix(plus + 1);
  }
}

// The channels of a layout as ffprobe names it: a standard name, or
// "3 channels (FL+FR+TC)" for any other; none when it says nothing.
std::vector<std::string_view> layout_channels(std::string_view layout) {
  // Standard names go first because some of them end in a parenthesis too: "5.1(side)" would
  // otherwise be read as a single channel called "side".
  for (const NamedLayout& named : NAMED_LAYOUTS) {
    if (named.name == layout) return split_channels(named.channels);
  }
  const auto open = layout.find('(');
  if (open == std::string_view::npos || !layout.ends_with(')')) return {};
  // The 2 stands for both parentheses: in "3 channels (FL+FR+TC)" the size is 21 and the opening
  // one sits at 11, which leaves the 8 characters between them.
  return split_channels(layout.substr(open + 1, layout.size() - open - 2));
}

bool holds(const std::vector<std::string_view>& channels, std::string_view channel) {
  return std::ranges::find(channels, channel) != channels.end();
}

// How many of the source's channels keep their place in a layout: their own
// speaker, or for a side one the back one where the source has none of its
// own, as ffmpeg's remixing copies it there.
std::size_t channels_in_place(const std::vector<std::string_view>& source, const std::vector<std::string_view>& layout) {
  constexpr std::pair<std::string_view, std::string_view> SIDE_AS_BACK[] = {{"SL", "BL"}, {"SR", "BR"}};
  std::size_t placed = 0;
  for (std::string_view channel : source) {
    bool in_place = holds(layout, channel);
    for (const auto& [side, back] : SIDE_AS_BACK) {
      // A 5.1(side) source scores 6 against "5.1", its SL and SR counting as BL and BR. A 7.1
      // source also scores 6 there: it has back channels of its own, so its side ones have no
      // place left.
      in_place = in_place || (channel == side && holds(layout, back) && !holds(source, back));
    }
    placed += in_place ? 1 : 0;
  }
  return placed;
}

// The encoder's layout nearest the source's: the one that keeps most of its
// channels in place, and of those the one with fewest channels.
std::string_view nearest_layout(const std::vector<std::string_view>& source, std::uint32_t count,
                                std::span<const std::string_view> allowed) {
  // Fewer channels than the source's would mix some away: only when no
  // layout of as many keeps as much in place.
  auto better_size = [count](std::size_t size, std::size_t than) {
    // For a count of 6, a layout of 8 beats one of 5, 6 beats 8, and 5 beats 4.
    const bool holds_all = size >= count;
    if (holds_all != (than >= count)) return holds_all;
    return holds_all ? size < than : size > than;
  };
  std::string_view best;
  std::size_t best_placed = 0;
  std::size_t best_size = 0;
  for (std::string_view name : allowed) {
    const auto channels = layout_channels(name);
    // With no channel names to compare, only a layout of exactly the source's count scores, and it
    // scores a single point.
    const std::size_t placed =
        source.empty() ? (channels.size() == count ? 1 : 0) : channels_in_place(source, channels);
    // Every comparison is strict, so on a full tie the earlier entry of allowed stays. Asking for
    // placed > 0 keeps best empty when no layout holds any of the source's channels, which the
    // caller reads as "no choice".
    if (placed > best_placed || (placed == best_placed && placed > 0 && better_size(channels.size(), best_size))) {
      best = name;
      best_placed = placed;
      best_size = channels.size();
    }
  }
  return best;
}

// Channel arguments of a re-encode: a mix-down where the target cannot hold
// the count, else a layout the encoder takes.
std::vector<std::string> fit_channels(const AudioStreamInfo& info, const AudioTraits& target,
                                      std::vector<std::string>& notes) {
  // Comes before any layout work: once the count itself has to shrink, the source's layout no
  // longer decides anything.
  if (target.max_channels && info.channels > *target.max_channels) {
    notes.emplace_back(target.mixed_down_note);
    return {"-ac", std::to_string(*target.max_channels)};
  }
  // ffmpeg names the layout it mixes to after the count alone.
  std::vector<std::string> kept;
  // kept is the answer for every path below that changes no layout. It is empty unless the target
  // insists on a name the source does not give; then the source's own count is passed so that
  // ffmpeg supplies one.
  if (info.channel_layout.empty() && target.needs_named_layout) kept = {"-ac", std::to_string(info.channels)};
  const auto& allowed = target.channel_layouts;
  if (allowed.empty()) return kept;
  // ffmpeg takes an unnamed layout as the first standard one of its count
  // (2.1 for three channels) and remixes from there.
  std::string_view layout = info.channel_layout;
  if (layout.empty()) {
    const auto guess = std::ranges::find_if(
        NAMED_LAYOUTS, [&](const NamedLayout& named) { return split_channels(named.channels).size() == info.channels; });
    // A count with no standard layout, such as nine, leaves the name empty; layout_channels then
    // yields nothing and nearest_layout goes by the count.
    if (guess != std::end(NAMED_LAYOUTS)) layout = guess->name;
  }
  if (std::ranges::find(allowed, layout) != allowed.end()) return kept;
  std::size_t placed_counts = 0;
  for (std::string_view name : allowed) placed_counts = std::max(placed_counts, layout_channels(name).size());
  if (info.channels > placed_counts) return kept;  // the encoder takes that many unplaced
  const auto source = layout_channels(layout);
  const std::string_view chosen = nearest_layout(source, info.channels, allowed);
  if (chosen.empty()) return kept;
  // The note quotes the source's layout by name, so a layout that was only guessed is changed
  // without one.
  if (!info.channel_layout.empty()) {
    notes.push_back(fmt::format(fmt::runtime(target.layout_note), info.channel_layout, chosen));
  }
  // Replaces kept altogether, since a named layout already fixes the channel count.
  return {"-ch_layout", std::string(chosen)};
}

// The codec arguments of a re-encode and the notes they bring.
AudioDecision reencode(const AudioStreamInfo& info, const AudioTraits& target, Preset preset) {
  AudioDecision d;
  d.plan = AudioPlan::Reencode;
  auto& args = d.codec_arguments;
  auto append = [&](std::vector<std::string> more) { args.insert(args.end(), more.begin(), more.end()); };
  const std::size_t p = preset_index(preset);
  const bool lossless = is_lossless_codec(info.codec);

  switch (target.encoder) {
    case AudioEncoder::Opus:
      // The balanced preset gives stereo 128k and six channels 384k.
      append({"-c:a", "libopus", "-b:a", kbits(scaled_rate(info.channels, OPUS_BITRATES[p])), "-vbr", "on",
              "-application", "audio"});
      break;
    case AudioEncoder::Mp3: append({"-c:a", "libmp3lame", "-q:a", std::string(MP3_QUALITIES[p])}); break;
    case AudioEncoder::Aac: append({"-c:a", "aac", "-b:a", kbits(scaled_rate(info.channels, AAC_BITRATES[p]))}); break;
    case AudioEncoder::Vorbis: append({"-c:a", "libvorbis", "-q:a", std::string(VORBIS_QUALITIES[p])}); break;
    case AudioEncoder::Flac: {
      // A lossless source of unknown depth falls through every branch and stays at 24 bits without
      // a note. A known 16 gives s16, 20 gives 24, and 32 gives 24 with the note.
      bool twenty_four = true;
      if (!lossless) {
        d.notes.emplace_back(LOSSY_TO_FLAC_NOTE);
        // A lossy source has no depth of its own to preserve, so the preset alone decides.
        twenty_four = preset == Preset::Lossless;
      } else if (info.float_samples || (info.bit_depth_known && info.bit_depth > 24)) {
        d.notes.emplace_back(FLAC_DEPTH_NOTE);
      } else if (info.bit_depth_known && info.bit_depth <= 16) {
        twenty_four = false;
      }
      append({"-c:a", "flac", "-compression_level", std::string(FLAC_COMPRESSION_LEVELS[p])});
      append(flac_depth_arguments(twenty_four));
      break;
    }
    case AudioEncoder::Pcm: {
      std::string codec;
      if (!lossless) {
        d.notes.emplace_back(LOSSY_TO_WAV_NOTE);
        codec = preset == Preset::Lossless ? "pcm_s24le" : "pcm_s16le";
      } else if (info.float_samples) {
        codec = "pcm_f32le";
      } else if (!info.bit_depth_known || info.bit_depth > 24) {
        // An unknown depth takes the widest integer form, so that no bits are cut by a wrong
        // guess.
        codec = "pcm_s32le";
      } else if (info.bit_depth == 8) {
        // WAV stores 8-bit samples unsigned, unlike its wider integer ones.
        codec = "pcm_u8";
      } else {
        // Depths between the standard ones round up: 12 becomes 16 and 20 becomes 24.
        codec = info.bit_depth <= 16 ? "pcm_s16le" : "pcm_s24le";
      }
      // The sizes in a plain WAV header have 32 bits; "auto" lets ffmpeg switch to RF64 when the
      // output outgrows them.
      append({"-c:a", codec, "-rf64", "auto"});
      break;
    }
  }
  // A target without a test function goes by its list of rates. One with a test consults the list
  // only for a known rate that the test turns down, so an unknown rate adds no argument here.
  if (target.takes_sample_rate == nullptr ||
      (info.sample_rate_known && !target.takes_sample_rate(info.sample_rate))) {
    append(fit_sample_rate(info.sample_rate_known, info.sample_rate, target.sample_rates, d.notes));
  }
  append(fit_channels(info, target, d.notes));
  return d;
}

AudioPlan choose_plan(const JobSpec& job, const AudioTraits& target, const AudioStreamInfo& info) {
  if (!is_own_codec(target, info.codec)) return AudioPlan::Reencode;
  if (job.preset == Preset::Compact && !is_lossless_codec(info.codec) && target.compact_copy_threshold &&
      info.has_bitrate && info.bitrate_kbps > scaled_rate(info.channels, *target.compact_copy_threshold)) {
    return AudioPlan::Reencode;
  }
  if (ascii_equal_ignoring_case(job.item.ext, job.targetFormat->name) && !info.has_real_video) {
    return AudioPlan::PlainCopy;
  }
  return AudioPlan::StreamCopy;
}

// Reads target.audio without a check; decide_audio has made sure it is there.
std::vector<std::string> container_notes(const AudioStreamInfo& info, const TargetFormat& target) {
  std::vector<std::string> notes;
  if (info.cover_stream_index && !target.audio->holds_cover) {
    notes.push_back(fmt::format(fmt::runtime(NO_COVER_NOTE), target.label));
  }
  if (info.has_tags && !target.audio->tags_note.empty()) notes.emplace_back(target.audio->tags_note);
  return notes;
}


// Bit depth by sample format (planar forms already stripped of their "p").
std::optional<std::uint32_t> depth_of_sample_format(std::string_view format) {
  constexpr std::pair<std::string_view, std::uint32_t> DEPTHS[] = {
      {"u8", 8}, {"s16", 16}, {"s32", 32}, {"flt", 32}, {"s64", 64}, {"dbl", 64},
  };
  for (const auto& [name, depth] : DEPTHS) {
    if (name == format) return depth;
  }
  return std::nullopt;
}

// Tags the demuxers put on a track to describe the track itself (MP4's
// handler, Matroska's duration and mkvmerge's statistics), not the song.
bool describes_the_track(std::string_view key) {
  // Kept in lower case, because the key is lowered before the lookup.
  constexpr std::string_view TRACK_KEYS[] = {"handler_name", "vendor_id", "language",         "duration",
                                             "encoder",      "bps",       "number_of_frames", "number_of_bytes",
                                             "creation_time"};
  const std::string lower = platform::lower_case_ascii(key);
  return std::ranges::find(TRACK_KEYS, lower) != std::end(TRACK_KEYS) || lower.starts_with("_statistics_");
}

// ffmpeg's tags match keys without regard to ASCII case.
bool has_tag(const ProbeTags& tags, std::string_view key) {
  return std::ranges::any_of(tags, [&](const auto& tag) { return ascii_equal_ignoring_case(tag.first, key); });
}

// What ffmpeg says when "-abort_on empty_output_stream" stops it.
constexpr std::string_view EMPTY_OUTPUT_MESSAGE = "Empty output on stream";

// CRC-8 of a FLAC frame header (polynomial x^8 + x^2 + x + 1).
std::uint8_t flac_crc8(const std::uint8_t* bytes, std::size_t size) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// Whether the bytes start with a whole, checked FLAC frame header: every
// frame holds at least one sample.
bool starts_with_flac_frame(const std::uint8_t* b, std::size_t size) {
  if (size < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return false;
  const unsigned block_code = b[2] >> 4;
  const unsigned rate_code = b[2] & 0x0F;
  if (block_code == 0 || rate_code == 0x0F || (b[3] >> 4) > 10 || (b[3] & 0x01) != 0) return false;
  // The frame or sample number, UTF-8 coded in one to seven bytes.
  std::size_t at = 4;
  unsigned extra = 0;
  while (extra < 7 && (b[at] & (0x80 >> extra)) != 0) ++extra;
  if (extra == 1 || extra == 7) return false;
  const std::size_t continuation = extra == 0 ? 0 : extra - 1;
  if (at + 1 + continuation > size) return false;
  for (std::size_t i = 1; i <= continuation; ++i) {
    if ((b[at + i] & 0xC0) != 0x80) return false;
  }
  at += 1 + continuation;
  at += block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
  at += rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0;
  return at < size && flac_crc8(b, at) == b[at];
}

// What the check of a FLAC output finds in it.
struct FlacOutput {
  bool holds_samples = false;
  bool has_picture = false;
};

// ffmpeg's FLAC encoder still writes a file when it was given no sample, so
// the output is checked by the total its STREAMINFO block records; a total
// of 0 means unknown (a stream copied out of Ogg has it), and the file holds
// samples when a frame follows its metadata. It is read through the partial
// file's own descriptor, never by its name.
FlacOutput check_flac_output(const platform::File& file) {
  FlacOutput found;
  std::array<std::uint8_t, 26> head{};
  auto n = file.read_up_to_at(0, head);
  if (!n || *n != head.size()) return found;
  auto byte = [&](std::size_t i) { return head[i]; };
  if (std::string_view(reinterpret_cast<const char*>(head.data()), 4) != "fLaC" || (byte(4) & 0x7F) != 0) return found;
  // 36 bits from the low half of byte 21 on.
  const bool total_known =
      (byte(21) & 0x0F) != 0 || byte(22) != 0 || byte(23) != 0 || byte(24) != 0 || byte(25) != 0;
  std::uint64_t block = 4;
  for (;;) {
    std::array<std::uint8_t, 4> h{};
    auto read = file.read_up_to_at(block, h);
    if (!read || *read != h.size()) return found;
    found.has_picture = found.has_picture || (h[0] & 0x7F) == 6;
    block += 4 + ((std::uint64_t{h[1]} << 16) | (std::uint64_t{h[2]} << 8) | h[3]);
    if ((h[0] & 0x80) != 0) break;
  }
  std::array<std::uint8_t, 16> frame{};
  auto read = file.read_up_to_at(block, frame);
  found.holds_samples = total_known || (read && starts_with_flac_frame(frame.data(), *read));
  return found;
}

// A conversion gets the usual limit and as long again as the sound lasts:
// even a slow encoder runs many times faster than real time.
std::chrono::seconds conversion_time_limit(const Probe& probe) {
  double seconds = 0;
  if (probe.format.duration) {
    const std::string& text = *probe.format.duration;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || !(seconds > 0) || seconds > 1e7) seconds = 0;
  }
  return TOOL_TIME_LIMIT + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

}  // namespace

std::optional<std::uint64_t> parse_count_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = trim_unicode_white_space(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Reached by a lone "+" as well as by blank text.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: 1844674407370955161 may still take a 5,
    // which gives the 64-bit maximum, but not a 6.
    if (value > (MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Compares ffmpeg's codec names exactly, case included. An empty name counts as lossy.
bool is_lossless_codec(std::string_view codec) {
  constexpr std::string_view LOSSLESS[] = {"flac", "alac", "wavpack", "ape", "tta"};
  return std::ranges::find(LOSSLESS, codec) != std::end(LOSSLESS) || (codec.size() >= 4 && codec.starts_with("pcm_"));
}

bool supports_cover_art(std::string_view target) {
  const AudioTraits* traits = find_audio_target(target);
  return traits != nullptr && traits->holds_cover;
}

std::vector<std::string> fit_sample_rate(bool rate_known, std::uint32_t rate, std::span<const std::uint32_t> allowed,
                                         std::vector<std::string>& notes) {
  if (!rate_known || allowed.empty()) return {};
  // A rate that fits is still passed explicitly, but without a note.
  if (std::ranges::find(allowed, rate) != allowed.end()) return {"-ar", std::to_string(rate)};
  // Separates the multiples of 11025 (22050, 44100, 88200) from the rest, such as 32000 and 48000.
  auto family = [](std::uint32_t r) { return r % 11025 == 0; };
  std::optional<std::uint32_t> chosen;
  for (std::uint32_t r : allowed) {
    // First choice is the nearest rate above, which loses no high frequencies: 44100 for Opus
    // becomes 48000.
    if (r > rate && (!chosen || r < *chosen)) chosen = r;
  }
  if (!chosen) {
    // The source is above the whole list: take the highest rate of its own family. For MP3, 88200
    // becomes 44100 and 96000 becomes 48000.
    for (std::uint32_t r : allowed) {
      if (family(r) == family(rate) && (!chosen || r > *chosen)) chosen = r;
    }
  }
  // No rate of that family is allowed, as with 88200 for Opus, which becomes 48000. The list is
  // not empty here, so there is a maximum to read.
  if (!chosen) chosen = *std::ranges::max_element(allowed);
  notes.push_back(fmt::format(fmt::runtime(SAMPLE_RATE_NOTE), rate, *chosen));
  return {"-ar", std::to_string(*chosen)};
}

std::expected<AudioStreamInfo, ConversionError> audio_stream_info(const Probe& probe) {
  auto is_type = [](const PStream& s, std::string_view type) { return s.codec_type && *s.codec_type == type; };
  const auto audio = std::ranges::find_if(probe.streams, [&](const PStream& s) { return is_type(s, "audio"); });
  if (audio == probe.streams.end()) return std::unexpected(ConversionError::no_audio());

  AudioStreamInfo info;
  for (const PStream& s : probe.streams) {
    if (!is_type(s, "video")) continue;
    if (s.disposition.attached_pic == 1) {
      if (!info.cover_stream_index) {
        info.cover_stream_index = s.index;
        info.cover_codec = s.codec_name.value_or("");
      }
    } else {
      info.has_real_video = true;
    }
  }

  info.codec = audio->codec_name.value_or("");
  std::string_view format = audio->sample_fmt ? std::string_view(*audio->sample_fmt) : std::string_view();
  while (format.ends_with('p')) format.remove_suffix(1);
  info.float_samples = format == "flt" || format == "dbl";
  if (auto depth = depth_of_sample_format(format)) {
    info.bit_depth = *depth;
    info.bit_depth_known = true;
  }
  if (audio->bits_per_sample && *audio->bits_per_sample != 0) {
    info.bit_depth = *audio->bits_per_sample;
    info.bit_depth_known = true;
  }
  if (auto raw = parse_count_text(audio->bits_per_raw_sample); raw && *raw != 0) {
    // Beyond 32 bits it is still "above 24", which is all the plan asks.
    info.bit_depth = static_cast<std::uint32_t>(std::min<std::uint64_t>(*raw, std::numeric_limits<std::uint32_t>::max()));
    info.bit_depth_known = true;
  }
  // A rate beyond 32 bits is no rate a format has; it counts as unknown
  // rather than being cut to some other number.
  if (auto rate = parse_count_text(audio->sample_rate);
      rate && *rate != 0 && *rate <= std::numeric_limits<std::uint32_t>::max()) {
    info.sample_rate = static_cast<std::uint32_t>(*rate);
    info.sample_rate_known = true;
  }
  info.channels = audio->channels ? std::max<std::uint32_t>(*audio->channels, 1) : 2;
  info.channel_layout = audio->channel_layout.value_or("");
  auto bitrate = parse_count_text(audio->bit_rate);
  if (!bitrate) bitrate = parse_count_text(probe.format.bit_rate);
  if (bitrate) {
    info.has_bitrate = true;
    info.bitrate_kbps = *bitrate / 1000;
  }
  info.has_tags = !probe.format.tags.empty() || !audio->tags.empty();
  std::vector<std::string> track_tags;
  for (const auto& [key, value] : audio->tags) {
    if (has_tag(probe.format.tags, key)) continue;
    if (describes_the_track(key)) {
      track_tags.push_back(key);
    } else {
      info.stream_tags_fill_gaps = true;
    }
  }
  if (info.stream_tags_fill_gaps) info.track_tags_to_drop = std::move(track_tags);
  info.audio_stream_index = audio->index;
  return info;
}

std::expected<AudioDecision, ConversionError> decide_audio(const JobSpec& job, const AudioStreamInfo& info) {
  const TargetFormat* target = job.targetFormat;
  if (target == nullptr || !target->audio) return std::unexpected(ConversionError::unsupported());
  const AudioPlan plan = choose_plan(job, *target->audio, info);
  if (plan == AudioPlan::PlainCopy) return AudioDecision{plan, {}, {}};
  AudioDecision decision;
  if (plan == AudioPlan::Reencode) decision = reencode(info, *target->audio, job.preset);
  decision.plan = plan;
  auto more = container_notes(info, *target);
  decision.notes.insert(decision.notes.end(), more.begin(), more.end());
  return decision;
}

std::vector<std::string> ffmpeg_arguments(const JobSpec& job, const AudioStreamInfo& info,
                                          const AudioDecision& decision, const fs::path& output,
                                          std::string_view whitelist) {
  const AudioTraits* target = job.targetFormat && job.targetFormat->audio ? &*job.targetFormat->audio : nullptr;
  std::vector<std::string> args = audio_lead_arguments(job.item.path, whitelist);
  args.insert(args.end(), {"-map", fmt::format("0:{}", info.audio_stream_index)});
  if (info.cover_stream_index && target != nullptr && target->holds_cover) {
    // A cover in a codec the container cannot store goes in as PNG.
    const bool kept = std::ranges::find(target->cover_codecs, info.cover_codec) != target->cover_codecs.end();
    args.insert(args.end(), {"-map", fmt::format("0:{}", *info.cover_stream_index), "-c:v", kept ? "copy" : "png",
                             "-disposition:v:0", "attached_pic"});
  }
  args.insert(args.end(), {"-map_metadata", "0"});
  if (info.stream_tags_fill_gaps) {
    // A later mapping only fills keys the earlier one left empty.
    args.insert(args.end(), {"-map_metadata:g", fmt::format("0:s:{}", info.audio_stream_index)});
    for (const std::string& key : info.track_tags_to_drop) args.insert(args.end(), {"-metadata:g", key + "="});
  }
  if (decision.plan == AudioPlan::StreamCopy) {
    args.insert(args.end(), {"-c:a", "copy"});
  } else {
    args.insert(args.end(), decision.codec_arguments.begin(), decision.codec_arguments.end());
  }
  if (target != nullptr) {
    args.insert(args.end(), target->muxer_arguments.begin(), target->muxer_arguments.end());
    args.insert(args.end(), {"-f", std::string(target->muxer)});
  }
  args.push_back(tool_path_argument(output));
  return args;
}

std::expected<WrittenOutput, ConversionError> convert_audio_with_tools(const JobSpec& job, PartialFile& partial,
                                                                       const ToolSearch& search) {
  auto probe = universal::probe_file(search, job.item.path);
  if (!probe) return std::unexpected(probe.error());
  auto info = audio_stream_info(*probe);
  if (!info) return std::unexpected(info.error());
  auto decision = decide_audio(job, *info);
  if (!decision) return std::unexpected(decision.error());

  // From here on the partial file is removed if the job fails.
  if (auto created = partial.create(); !created) return std::unexpected(ConversionError::io(created.error()));
  if (decision->plan == AudioPlan::PlainCopy) {
    // The job's source path is its open descriptor's: this is that file.
    auto source = platform::open_for_reading(job.item.path);
    if (!source) return std::unexpected(ConversionError::io(source.error()));
    if (auto copied = partial.file().copy_from(*source); !copied) {
      return std::unexpected(ConversionError::io(copied.error()));
    }
  } else {
    // ffmpeg writes into the file made here, through the descriptor it is
    // handed, and never opens the name (where a link could have been put).
    auto converted = run_tool(search, "ffmpeg",
                              ffmpeg_arguments(job, *info, *decision, HANDED_OUTPUT, demuxer_whitelist_blocking(search, "ffmpeg")),
                              partial.file().descriptor(), conversion_time_limit(*probe));
    if (!converted) return std::unexpected(converted.error());
    if (converted->exit_code != 0) {
      const std::string text = platform::lossy_utf8(converted->standard_error);
      if (text.find(EMPTY_OUTPUT_MESSAGE) != std::string::npos) {
        return std::unexpected(ConversionError::corrupt().with_reason(last_error_line(text)));
      }
      return std::unexpected(classify_tool_error(text, false));
    }
    if (job.targetFormat->audio->encoder == AudioEncoder::Flac) {
      const FlacOutput flac = check_flac_output(partial.file());
      if (!flac.holds_samples) {
        return std::unexpected(ConversionError::corrupt().with_reason("the FLAC output holds no audio frame"));
      }
      // ffmpeg leaves out a cover above FLAC's block limit and still succeeds.
      if (info->cover_stream_index && !flac.has_picture) decision->notes.emplace_back(FLAC_COVER_TOO_LARGE_NOTE);
    }
  }
  return WrittenOutput{std::move(decision->notes), decision->plan == AudioPlan::Reencode, job.item.sizeBytes};
}

}  // namespace velmarind::engine
