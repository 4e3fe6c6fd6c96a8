/*
 * Checks how a sound file becomes another format, first as pure decisions and then with the real
 * programs. The pure tests pass hand-written ffprobe JSON or hand-built stream descriptions along
 * the chain of probe, stream info, decision and ffmpeg arguments, and compare the results exactly.
 * The later tests make their sources with ffmpeg in a temporary folder, run whole jobs on them and
 * read the outputs back with ffprobe, metaflac or flac. The note texts and helpers at the top
 * serve both halves, so a changed wording in the engine must be changed here too.
 */
#include "engine/audio.hpp"
#include "engine/target_format.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <limits>
#include <thread>
#include <map>

#include "engine/convert_job.hpp"
#include "engine/output_names.hpp"
#include "support/media_files.hpp"
#include "platform/text.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Notes = std::vector<std::string>;
using velmarind::testing::list_names;
using velmarind::testing::read_bytes;
using velmarind::testing::TempDir;

// ffprobe's own report of an output, read by a JSON reader that shares
// nothing with the program's.
std::optional<nlohmann::json> reference_probe(const fs::path& file) {
  // A report that is null or that the JSON reader discarded becomes an empty optional, so a caller
  // can tell "no report" from a report without streams.
  auto report = velmarind::testing::ffprobe(file);
  if (report.is_null() || report.is_discarded()) return std::nullopt;
  return report;
}

// The whole sentence is compared, so rate_note(44100, 48000) must match the engine's wording to
// the last character, numbers without separators included.
std::string rate_note(std::uint32_t from, std::uint32_t to) {
  return "Se ajustó la tasa de muestreo de " + std::to_string(from) + " Hz a " + std::to_string(to) +
         " Hz (límite del formato).";
}
// Expected for three, six and sixteen channels alike, since the sentence names the limit and not
// the source's count.
const std::string STEREO_NOTE = "MP3 admite 2 canales: se mezcló a estéreo.";
const std::string LOSSY_FLAC_NOTE = "El original ya tenía pérdida: FLAC no recupera esa calidad.";
const std::string LOSSY_WAV_NOTE = "El original ya tenía pérdida: WAV no recupera esa calidad.";
// Expected where a known depth is lost, from float or 32-bit sources. A source of unknown depth is
// also written with 24 bits, but without this note.
const std::string FLAC_DEPTH_NOTE = "FLAC guarda hasta 24 bits: se ajustó la profundidad.";
const std::string AAC_TAGS_NOTE = "AAC sin contenedor no admite etiquetas: no se incluyeron.";
const std::string WAV_TAGS_NOTE = "WAV solo guarda etiquetas básicas.";
// The target is given in capitals, as the engine writes it in its notes.
std::string cover_note(const char* target) { return std::string(target) + " no admite carátula: no se incluyó."; }

// Builds the job for one source. The file need not exist: the size is read with an error code, so
// the pure tests can pass bare names such as "song.mp3" and still get a job.
JobSpec audio_job(const fs::path& source, std::string target, Preset preset = Preset::Balanced) {
  JobSpec job;
  job.item.path = source;
  job.item.name = source.filename();
  // The extension comes with its dot, so "song.MP3" gives ".MP3" and then "mp3". An empty one is
  // passed on as it is, because substr(1) on an empty string throws.
  const std::string ext = source.extension().string();
  job.item.ext = platform::lower_case_full(ext.empty() ? ext : ext.substr(1));
  job.item.kind = MediaKind::Audio;
  std::error_code ec;
  job.item.sizeBytes = fs::file_size(source, ec);
  // An unsuitable target is not rejected here; decide_audio has to answer for it, as the tests
  // with "MP3" and "jpeg" show.
  job.targetFormat = engine::find_target_format(target);
  job.preset = preset;
  return job;
}

// The base most decision rows start from: a named stereo layout and a known rate. The other fields
// keep their defaults, among them two channels, an unknown depth, no bitrate, no tags and no
// cover, and each row changes just what it is about.
AudioStreamInfo stereo(std::string codec, std::uint32_t rate = 44100) {
  AudioStreamInfo info;
  info.codec = std::move(codec);
  info.channel_layout = "stereo";
  info.sample_rate = rate;
  info.sample_rate_known = true;
  return info;
}

// ---------------------------------------------------------------- pure parts

TEST(ParseCountText, ReadsTrimmedUnsignedDecimals) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  // A text that is no count gives no value and not 0, because "0" is a count of its own. The
  // largest accepted number is 2^64 - 1; the next one must be refused and not wrap round to 0.
  const struct {
    std::optional<std::string> text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"44100", 44100},
      {"0", 0},
      {" 44100\t\n", 44100},
      {"\u00A0\u300044100\u2003", 44100},  // Unicode white space, not only ASCII
      {"+48000", 48000},
      {"18446744073709551615", MAX},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {"44100.0", std::nullopt},
      {"44 100", std::nullopt},
      {"0x10", std::nullopt},
      {"\u0663", std::nullopt},  // an Arabic-Indic digit is not 0-9
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; a missing text needs a word of its own, as it cannot be
    // printed.
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(parse_count_text(c.text), c.value);
  }
}

TEST(CodecTables, LosslessCodecsAndCoverArt) {
  // PCM is recognised by the prefix "pcm_", so the bare prefix passes, while "pcm" without the
  // underscore and "xpcm_s16le" below do not. The other names are matched in lower case.
  for (std::string_view codec : {"flac", "alac", "wavpack", "ape", "tta", "pcm_", "pcm_s16le", "pcm_s24be"}) {
    EXPECT_TRUE(is_lossless_codec(codec)) << codec;
  }
  for (std::string_view codec : {"pcm", "FLAC", "mp3", "aac", "opus", "", "xpcm_s16le"}) {
    EXPECT_FALSE(is_lossless_codec(codec)) << codec;
  }
  // Targets are asked for by their lower-case names; "MP3" in the next line is not taken for
  // "mp3".
  for (std::string_view target : {"mp3", "m4a", "flac"}) EXPECT_TRUE(supports_cover_art(target)) << target;
  for (std::string_view target : {"webm", "wav", "aac", "ogg", "MP3"}) EXPECT_FALSE(supports_cover_art(target)) << target;
}

TEST(FitSampleRate, KeepsAllowedRatesAndAdjustsTheRest) {
  // The allowed rates are the engine's own tables, so a change to a table can change what these
  // rows must expect.
  const std::span<const std::uint32_t> OPUS_SAMPLE_RATES = find_audio_target("webm")->sample_rates;
  const std::span<const std::uint32_t> MP3_SAMPLE_RATES = find_audio_target("mp3")->sample_rates;
  const std::span<const std::uint32_t> AAC_SAMPLE_RATES = find_audio_target("aac")->sample_rates;
  // Two rules show in the rows. A rate not above the largest allowed goes to the next allowed one
  // up, such as 10000 to 12000 for Opus or 5000 to 7350 for AAC. A rate above the largest goes to
  // the largest of its own family: 88200 is 8 × 11025, so MP3 gets 44100, while 96000 gets 48000.
  const struct {
    bool known;
    std::uint32_t rate;
    std::span<const std::uint32_t> allowed;
    std::optional<std::uint32_t> chosen;
    bool noted;
  } cases[] = {
      {false, 44100, OPUS_SAMPLE_RATES, std::nullopt, false},
      {true, 48000, MP3_SAMPLE_RATES, 48000, false},  // kept, but still passed
      {true, 44100, OPUS_SAMPLE_RATES, 48000, true},
      {true, 96000, MP3_SAMPLE_RATES, 48000, true},
      {true, 88200, MP3_SAMPLE_RATES, 44100, true},
      {true, 192000, AAC_SAMPLE_RATES, 96000, true},  // not a multiple of 11025
      {true, 176400, AAC_SAMPLE_RATES, 88200, true},  // a multiple of 11025
      {true, 5000, AAC_SAMPLE_RATES, 7350, true},
      {true, 50000, MP3_SAMPLE_RATES, 48000, true},
      {true, 88200, OPUS_SAMPLE_RATES, 48000, true},  // no rate of its family: the largest
      {true, 10000, OPUS_SAMPLE_RATES, 12000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // The list starts with a note so that the test notices if the function replaces the notes
    // instead of adding to them.
    Notes notes = {"earlier"};
    const Args args = fit_sample_rate(c.known, c.rate, c.allowed, notes);
    // An unknown rate yields no argument at all, which leaves the choice to ffmpeg, whereas a
    // known and allowed rate is still passed on.
    if (!c.chosen) {
      EXPECT_TRUE(args.empty());
    } else {
      EXPECT_EQ(args, (Args{"-ar", std::to_string(*c.chosen)}));
    }
    Notes expected = {"earlier"};
    if (c.noted) expected.push_back(rate_note(c.rate, *c.chosen));
    EXPECT_EQ(notes, expected);
  }
}

TEST(AudioStreamInfo, DerivedFromTheFirstAudioStream) {
  // Joins the two steps, parsing and deriving, so each case below can be written as the JSON
  // ffprobe would print.
  auto info_of = [](std::string_view json) {
    auto probe = parse_probe(json);
    EXPECT_TRUE(probe) << probe.error();
    return audio_stream_info(*probe);
  };
  // A report without streams and one with only other kinds of stream end in the same error.
  EXPECT_EQ(info_of("{}").error(), ConversionError::no_audio());
  EXPECT_EQ(info_of(R"({"streams":[{"index":0,"codec_type":"video"},{"index":1,"codec_type":"subtitle"}]})").error(),
            ConversionError::no_audio());

  // The first audio stream wins, so the MP3 at index 3 is ignored, and so is the second cover at
  // index 4. Stream 0 lacks the attached_pic mark and therefore counts as real video. The rate has
  // blanks round it, which the count reader trims.
  auto full = info_of(R"({"streams":[
      {"index":0,"codec_type":"video","codec_name":"h264","tags":{"x":"only on video"}},
      {"index":1,"codec_type":"video","disposition":{"attached_pic":1}},
      {"index":2,"codec_type":"audio","codec_name":"aac","sample_fmt":"fltp","sample_rate":" 48000 ","channels":6},
      {"index":3,"codec_type":"audio","codec_name":"mp3"},
      {"index":4,"codec_type":"video","disposition":{"attached_pic":1}}],
    "format":{"bit_rate":"1999999"}})");
  ASSERT_TRUE(full);
  AudioStreamInfo expected;
  expected.codec = "aac";
  // Both this and the 32 bits come from the sample format "fltp", whose trailing "p" only says
  // that the channels are stored apart.
  expected.float_samples = true;
  expected.bit_depth = 32;
  expected.bit_depth_known = true;
  expected.sample_rate = 48000;
  expected.sample_rate_known = true;
  expected.channels = 6;
  expected.bitrate_kbps = 1999;  // from the format, rounded down
  expected.has_bitrate = true;
  expected.has_tags = false;  // tags of other streams do not count
  expected.audio_stream_index = 2;
  expected.cover_stream_index = 1;
  expected.has_real_video = true;
  EXPECT_EQ(*full, expected);

  // The depth is looked for in bits_per_raw_sample, then bits_per_sample, then the sample format,
  // and a 0 counts as absent: "s32" with 24 raw bits gives 24, and "s16" with two zeros gives 16.
  // When none helps, the depth is 64 and marked unknown. The stream's own bitrate goes before the
  // file's, and thousands are cut, so 128999 gives 128.
  const struct {
    const char* stream;  // the audio stream's other keys
    const char* format;
    std::uint32_t depth;
    bool depth_known;
    bool is_float;
    // A missing count is taken as 2 channels, but a stated 0 becomes 1, so code that multiplies by
    // the channels never works with 0.
    std::uint32_t channels;
    std::optional<std::uint64_t> kbps;
    bool tags;
  } cases[] = {
      {R"("sample_fmt":"s16p")", "{}", 16, true, false, 2, std::nullopt, false},
      {R"("sample_fmt":"dblp")", "{}", 64, true, true, 2, std::nullopt, false},
      {R"("sample_fmt":"u8")", "{}", 8, true, false, 2, std::nullopt, false},
      {R"("sample_fmt":"s24")", "{}", 64, false, false, 2, std::nullopt, false},
      {R"("codec_name":null)", "{}", 64, false, false, 2, std::nullopt, false},
      {R"("sample_fmt":"s32","bits_per_raw_sample":"24")", "{}", 24, true, false, 2, std::nullopt, false},
      {R"("sample_fmt":"s16","bits_per_sample":8)", "{}", 8, true, false, 2, std::nullopt, false},
      {R"("bits_per_sample":20,"bits_per_raw_sample":"24")", "{}", 24, true, false, 2, std::nullopt, false},
      {R"("sample_fmt":"s16","bits_per_sample":0,"bits_per_raw_sample":"0")", "{}", 16, true, false, 2, std::nullopt, false},
      {R"("bits_per_raw_sample":"x")", "{}", 64, false, false, 2, std::nullopt, false},
      {R"("channels":0)", "{}", 64, false, false, 1, std::nullopt, false},
      {R"("channels":1,"bit_rate":"320000")", R"({"bit_rate":"5000"})", 64, false, false, 1, 320, false},
      {R"("bit_rate":"n/a")", R"({"bit_rate":"128999"})", 64, false, false, 2, 128, false},
      {R"("bit_rate":"0")", "{}", 64, false, false, 2, 0, false},  // 0 is a bitrate
      {R"("tags":{"title":"x"})", "{}", 64, false, false, 2, std::nullopt, true},
      {R"("codec_name":"flac")", R"({"tags":{"title":"x"}})", 64, false, false, 2, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    // Splices the row's keys into a single audio stream and the row's format object behind it, so
    // the rest of the report is the same for each row.
    auto info = info_of(std::string(R"({"streams":[{"index":0,"codec_type":"audio",)") + c.stream +
                        R"(}],"format":)" + c.format + "}");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bit_depth, c.depth);
    EXPECT_EQ(info->bit_depth_known, c.depth_known);
    EXPECT_EQ(info->float_samples, c.is_float);
    EXPECT_EQ(info->channels, c.channels);
    EXPECT_EQ(info->has_bitrate, c.kbps.has_value());
    // Compared only where a bitrate is expected; without one, the flag above is what counts and
    // the number means nothing.
    if (c.kbps) { EXPECT_EQ(info->bitrate_kbps, *c.kbps); }
    EXPECT_EQ(info->has_tags, c.tags);
    EXPECT_FALSE(info->cover_stream_index);
  }

  // Unlike a bitrate, a rate of 0 counts as unknown. The last row is 2^32, which does not fit the
  // 32-bit field and must be unknown too instead of wrapping to 0.
  const struct {
    const char* rate;
    std::optional<std::uint32_t> known;
  } rates[] = {{R"("44100")", 44100}, {R"(" 44100 ")", 44100}, {R"("0")", std::nullopt},
               {R"("44100.5")", std::nullopt}, {R"("-44100")", std::nullopt}, {"null", std::nullopt},
               {R"("4294967296")", std::nullopt}};
  for (const auto& r : rates) {
    SCOPED_TRACE(r.rate);
    auto info = info_of(std::string(R"({"streams":[{"index":0,"codec_type":"audio","sample_rate":)") + r.rate + "}]}");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sample_rate_known, r.known.has_value());
    if (r.known) { EXPECT_EQ(info->sample_rate, *r.known); }
  }
}

TEST(DecideAudio, ChoosesThePlan) {
  // Takes the description by value, changes the copy and hands it back, so each row can adjust a
  // base without touching another row's.
  auto with = [](AudioStreamInfo info, auto change) {
    change(info);
    return info;
  };
  auto mp3_at = [&](std::uint64_t kbps) {
    return with(stereo("mp3"), [&](AudioStreamInfo& i) {
      i.has_bitrate = true;
      i.bitrate_kbps = kbps;
    });
  };
  // The Compact rows pin the MP3 limit at 65 kbit/s per channel: stereo is copied at 130 and
  // re-encoded at 131, mono is re-encoded at 66, and six channels may have 390, so 380 is copied.
  // Balanced does not look at the bitrate. A plain copy also needs the target's extension and no
  // real video; with a fitting codec alone the stream is copied into a new container.
  const struct {
    const char* what;
    AudioStreamInfo info;
    std::string file;
    std::string target;
    Preset preset;
    AudioPlan plan;
  } cases[] = {
      {"same codec and extension", mp3_at(320), "song.mp3", "mp3", Preset::Balanced, AudioPlan::PlainCopy},
      {"extension compared without case", mp3_at(320), "song.MP3", "mp3", Preset::Balanced, AudioPlan::PlainCopy},
      {"compact above the threshold", mp3_at(320), "song.mp3", "mp3", Preset::Compact, AudioPlan::Reencode},
      {"compact at the threshold", mp3_at(130), "song.mp3", "mp3", Preset::Compact, AudioPlan::PlainCopy},
      {"compact just above it", mp3_at(131), "song.mp3", "mp3", Preset::Compact, AudioPlan::Reencode},
      {"compact without any bitrate", stereo("mp3"), "song.mp3", "mp3", Preset::Compact, AudioPlan::PlainCopy},
      {"compact threshold scales with channels",
       with(mp3_at(380), [](AudioStreamInfo& i) { i.channels = 6; }), "song.mp3", "mp3", Preset::Compact,
       AudioPlan::PlainCopy},
      {"mono uses half the threshold", with(mp3_at(66), [](AudioStreamInfo& i) { i.channels = 1; }), "song.mp3",
       "mp3", Preset::Compact, AudioPlan::Reencode},
      {"other extension", stereo("opus"), "song.opus", "webm", Preset::Balanced, AudioPlan::StreamCopy},
      {"opus compact above 64k",
       with(stereo("opus"), [](AudioStreamInfo& i) { i.has_bitrate = true, i.bitrate_kbps = 96; }), "song.opus",
       "webm", Preset::Compact, AudioPlan::Reencode},
      {"a real video forbids the plain copy", with(stereo("opus"), [](AudioStreamInfo& i) { i.has_real_video = true; }),
       "clip.webm", "webm", Preset::Balanced, AudioPlan::StreamCopy},
      {"a cover does not", with(stereo("mp3"), [](AudioStreamInfo& i) { i.cover_stream_index = 1; }), "song.mp3",
       "mp3", Preset::Balanced, AudioPlan::PlainCopy},
      {"lossless codecs skip the compact rule",
       with(stereo("flac"), [](AudioStreamInfo& i) { i.has_bitrate = true, i.bitrate_kbps = 1411; }), "song.flac",
       "flac", Preset::Compact, AudioPlan::PlainCopy},
      {"flac has no threshold", with(stereo("flac"), [](AudioStreamInfo&) {}), "a.flac", "flac", Preset::Compact,
       AudioPlan::PlainCopy},
      {"big-endian PCM is not a wav codec", stereo("pcm_s24be"), "a.wav", "wav", Preset::Balanced, AudioPlan::Reencode},
      {"vorbis in ogg", stereo("vorbis"), "a.oga", "ogg", Preset::Balanced, AudioPlan::StreamCopy},
      {"alac in m4a", stereo("alac"), "a.m4a", "m4a", Preset::Compact, AudioPlan::PlainCopy},
      {"aac into aac", stereo("aac"), "a.m4a", "aac", Preset::Balanced, AudioPlan::StreamCopy},
      {"unnamed codec", stereo(""), "a.mp3", "mp3", Preset::Balanced, AudioPlan::Reencode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decision = decide_audio(audio_job(c.file, c.target, c.preset), c.info);
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->plan, c.plan);
    // Codec arguments belong to re-encoding, so the other two plans must leave them empty.
    if (c.plan != AudioPlan::Reencode) { EXPECT_TRUE(decision->codec_arguments.empty()); }
    // A plain copy loses nothing, so there is nothing to tell the person. A stream copy may still
    // carry notes, about a cover or tags its container cannot hold.
    if (c.plan == AudioPlan::PlainCopy) { EXPECT_TRUE(decision->notes.empty()); }
  }
  // Target names are matched with their case, so "MP3" is as unsupported for sound as "jpeg".
  EXPECT_EQ(decide_audio(audio_job("song.flac", "MP3"), stereo("flac")).error(), ConversionError::unsupported());
  EXPECT_EQ(decide_audio(audio_job("song.flac", "jpeg"), stereo("flac")).error(), ConversionError::unsupported());
}

TEST(DecideAudio, CodecArgumentsAndNotesPerTarget) {
  // Starts from the stereo base with the codec of the row and applies one change to it; `none`
  // below leaves the base as it is.
  auto info = [](std::string codec, auto change) {
    AudioStreamInfo i = stereo(std::move(codec));
    change(i);
    return i;
  };
  auto none = [](AudioStreamInfo&) {};
  // Sets the layout name together with the count, because a count that did not fit its layout name
  // would bring in a layout change the row is not about. Counts other than 1 and 3 get "5.1",
  // which fits the six channels used here.
  auto channels = [](std::uint32_t n) {
    return [n](AudioStreamInfo& i) {
      i.channels = n;
      i.channel_layout = n == 1 ? "mono" : n == 3 ? "3.0" : "5.1";
    };
  };
  // A depth between two sizes is rounded up so that no bit is lost. In WAV, 12 bits become
  // pcm_s16le and 20 bits become pcm_s24le. FLAC gets s16 up to 16 bits and, above that, s32
  // samples holding 24 bits.
  auto depth = [](std::uint32_t bits) {
    return [bits](AudioStreamInfo& i) {
      i.bit_depth = bits;
      i.bit_depth_known = true;
    };
  };
  // Leaves the rate marked as known, which the base already does; otherwise the new number would
  // be ignored.
  auto rate = [](std::uint32_t hz) { return [hz](AudioStreamInfo& i) { i.sample_rate = hz; }; };
  // An empty name stands for a layout the source does not name. The target's layout may then still
  // be set, as with seven channels to AAC, which become 7.1, but no note is given, since no named
  // layout was changed.
  auto layout = [](std::uint32_t n, const char* name) {
    return [n, name](AudioStreamInfo& i) {
      i.channels = n;
      i.channel_layout = name;
    };
  };
  auto floats = [](AudioStreamInfo& i) {
    i.float_samples = true;
    i.bit_depth = 32;
    i.bit_depth_known = true;
  };
  // Opus and AAC bitrates grow with the channels: Opus in Compact takes 32k for each, so 64k for
  // two and 192k for six, and AAC in Balanced takes 96k for each, so 576k for six and 672k for
  // seven. MP3 and Vorbis are given a quality number instead, where a lower one is better for MP3
  // and a higher one for Vorbis.
  const struct {
    const char* what;
    AudioStreamInfo info;
    std::string target;
    Preset preset;
    Args args;
    Notes notes;
  } cases[] = {
      {"opus compact mono", info("flac", channels(1)), "webm", Preset::Compact,
       {"-c:a", "libopus", "-b:a", "32k", "-vbr", "on", "-application", "audio", "-ar", "48000"}, {rate_note(44100, 48000)}},
      {"opus compact stereo", info("flac", none), "webm", Preset::Compact,
       {"-c:a", "libopus", "-b:a", "64k", "-vbr", "on", "-application", "audio", "-ar", "48000"}, {rate_note(44100, 48000)}},
      {"opus lossless, rate unknown", info("flac", [](AudioStreamInfo& i) { i.sample_rate_known = false; }), "webm",
       Preset::Lossless, {"-c:a", "libopus", "-b:a", "256k", "-vbr", "on", "-application", "audio"}, {}},
      {"aac balanced mono", info("flac", channels(1)), "aac", Preset::Balanced, {"-c:a", "aac", "-b:a", "96k", "-ar", "44100"}, {}},
      {"aac balanced stereo", info("flac", none), "m4a", Preset::Balanced, {"-c:a", "aac", "-b:a", "192k", "-ar", "44100"}, {}},
      {"aac balanced six channels", info("flac", channels(6)), "m4a", Preset::Balanced,
       {"-c:a", "aac", "-b:a", "576k", "-ar", "44100"}, {}},
      {"aac lossless", info("flac", none), "m4a", Preset::Lossless, {"-c:a", "aac", "-b:a", "320k", "-ar", "44100"}, {}},
      {"aac compact", info("flac", none), "m4a", Preset::Compact, {"-c:a", "aac", "-b:a", "112k", "-ar", "44100"}, {}},
      {"mp3 from six channels", info("aac", [](AudioStreamInfo& i) { i.channels = 6, i.sample_rate = 96000; }), "mp3",
       Preset::Balanced, {"-c:a", "libmp3lame", "-q:a", "2", "-ar", "48000", "-ac", "2"},
       {rate_note(96000, 48000), STEREO_NOTE}},
      {"mp3 from two channels", info("flac", none), "mp3", Preset::Lossless, {"-c:a", "libmp3lame", "-q:a", "0", "-ar", "44100"}, {}},
      {"mp3 from three channels", info("flac", channels(3)), "mp3", Preset::Compact,
       {"-c:a", "libmp3lame", "-q:a", "5", "-ar", "44100", "-ac", "2"}, {STEREO_NOTE}},
      {"vorbis", info("flac", [](AudioStreamInfo& i) { i.sample_rate = 96000; }), "ogg", Preset::Lossless,
       {"-c:a", "libvorbis", "-q:a", "10"}, {}},
      {"vorbis balanced", info("flac", none), "ogg", Preset::Balanced, {"-c:a", "libvorbis", "-q:a", "6"}, {}},
      {"vorbis compact", info("flac", none), "ogg", Preset::Compact, {"-c:a", "libvorbis", "-q:a", "3"}, {}},
      // FLAC depth
      {"lossy to flac, lossless preset", info("mp3", none), "flac", Preset::Lossless,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}, {LOSSY_FLAC_NOTE}},
      {"lossy to flac, balanced", info("mp3", none), "flac", Preset::Balanced,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s16"}, {LOSSY_FLAC_NOTE}},
      {"lossy to flac, compact", info("mp3", none), "flac", Preset::Compact,
       {"-c:a", "flac", "-compression_level", "8", "-sample_fmt", "s16"}, {LOSSY_FLAC_NOTE}},
      {"float to flac", info("pcm_f32le", floats), "flac", Preset::Balanced,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}, {FLAC_DEPTH_NOTE}},
      {"32 bits to flac", info("pcm_s32le", depth(32)), "flac", Preset::Balanced,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}, {FLAC_DEPTH_NOTE}},
      {"24 bits to flac", info("pcm_s24le", depth(24)), "flac", Preset::Compact,
       {"-c:a", "flac", "-compression_level", "8", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}, {}},
      {"20 bits to flac", info("wavpack", depth(20)), "flac", Preset::Balanced,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}, {}},
      {"unknown depth to flac", info("alac", none), "flac", Preset::Balanced,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}, {}},
      {"16 bits to flac", info("pcm_s16le", depth(16)), "flac", Preset::Lossless,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s16"}, {}},
      {"8 bits to flac", info("pcm_u8", depth(8)), "flac", Preset::Lossless,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s16"}, {}},
      // WAV codec
      {"lossy to wav, lossless preset", info("aac", none), "wav", Preset::Lossless,
       {"-c:a", "pcm_s24le", "-rf64", "auto"}, {LOSSY_WAV_NOTE}},
      {"lossy to wav, compact", info("aac", none), "wav", Preset::Compact, {"-c:a", "pcm_s16le", "-rf64", "auto"}, {LOSSY_WAV_NOTE}},
      {"float to wav", info("flac", floats), "wav", Preset::Balanced, {"-c:a", "pcm_f32le", "-rf64", "auto"}, {}},
      {"8 bits to wav", info("flac", depth(8)), "wav", Preset::Balanced, {"-c:a", "pcm_u8", "-rf64", "auto"}, {}},
      {"12 bits to wav", info("flac", depth(12)), "wav", Preset::Balanced, {"-c:a", "pcm_s16le", "-rf64", "auto"}, {}},
      {"16 bits to wav", info("flac", depth(16)), "wav", Preset::Balanced, {"-c:a", "pcm_s16le", "-rf64", "auto"}, {}},
      {"20 bits to wav", info("flac", depth(20)), "wav", Preset::Balanced, {"-c:a", "pcm_s24le", "-rf64", "auto"}, {}},
      {"24 bits to wav", info("pcm_s24be", depth(24)), "wav", Preset::Balanced, {"-c:a", "pcm_s24le", "-rf64", "auto"}, {}},
      {"32 bits to wav", info("flac", depth(32)), "wav", Preset::Balanced, {"-c:a", "pcm_s32le", "-rf64", "auto"}, {}},
      {"unknown depth to wav", info("flac", none), "wav", Preset::Balanced, {"-c:a", "pcm_s32le", "-rf64", "auto"}, {}},
      // Rates: FLAC and Vorbis are told one only when they refuse the source's.
      {"96 kHz to flac", info("wavpack", rate(96000)), "flac", Preset::Lossless,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s32", "-bits_per_raw_sample", "24"}, {}},
      {"768 kHz to flac", info("wavpack", rate(768000)), "flac", Preset::Lossless,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s32", "-bits_per_raw_sample", "24", "-ar",
        "384000"},
       {rate_note(768000, 384000)}},
      {"100001 Hz to flac", info("wavpack", rate(100001)), "flac", Preset::Lossless,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s32", "-bits_per_raw_sample", "24", "-ar",
        "176400"},
       {rate_note(100001, 176400)}},
      {"200 kHz to ogg", info("flac", rate(200000)), "ogg", Preset::Balanced, {"-c:a", "libvorbis", "-q:a", "6"}, {}},
      {"705.6 kHz to ogg", info("flac", rate(705600)), "ogg", Preset::Balanced,
       {"-c:a", "libvorbis", "-q:a", "6", "-ar", "176400"}, {rate_note(705600, 176400)}},
      // Layouts.
      {"side channels to opus", info("flac", layout(6, "5.1(side)")), "webm", Preset::Compact,
       {"-c:a", "libopus", "-b:a", "192k", "-vbr", "on", "-application", "audio", "-ar", "48000", "-ch_layout", "5.1"},
       {rate_note(44100, 48000), "WEBM no admite la distribución de canales 5.1(side): se usó 5.1."}},
      {"2.1 to vorbis keeps its bass channel", info("flac", layout(3, "2.1")), "ogg", Preset::Balanced,
       {"-c:a", "libvorbis", "-q:a", "6", "-ch_layout", "5.1"},
       {"OGG no admite la distribución de canales 2.1: se usó 5.1."}},
      // ffmpeg reads three unnamed channels as 2.1.
      {"an unnamed layout to opus", info("flac", layout(3, "")), "webm", Preset::Compact,
       {"-c:a", "libopus", "-b:a", "96k", "-vbr", "on", "-application", "audio", "-ar", "48000", "-ch_layout", "5.1"},
       {rate_note(44100, 48000)}},
      {"unnamed stereo to opus", info("flac", layout(2, "")), "webm", Preset::Compact,
       {"-c:a", "libopus", "-b:a", "64k", "-vbr", "on", "-application", "audio", "-ar", "48000"},
       {rate_note(44100, 48000)}},
      {"an unnamed layout to aac", info("flac", layout(1, "")), "m4a", Preset::Balanced,
       {"-c:a", "aac", "-b:a", "96k", "-ar", "44100", "-ac", "1"}, {}},
      {"side channels to aac", info("flac", layout(6, "5.1(side)")), "m4a", Preset::Balanced,
       {"-c:a", "aac", "-b:a", "576k", "-ar", "44100", "-ch_layout", "5.1"},
       {"M4A no admite la distribución de canales 5.1(side): se usó 5.1."}},
      {"seven unnamed channels to aac", info("flac", layout(7, "")), "aac", Preset::Balanced,
       {"-c:a", "aac", "-b:a", "672k", "-ar", "44100", "-ch_layout", "7.1"}, {}},
      {"a layout of other speakers", info("flac", layout(3, "3 channels (FL+FR+TC)")), "webm", Preset::Compact,
       {"-c:a", "libopus", "-b:a", "96k", "-vbr", "on", "-application", "audio", "-ar", "48000", "-ch_layout", "3.0"},
       {rate_note(44100, 48000), "WEBM no admite la distribución de canales 3 channels (FL+FR+TC): se usó 3.0."}},
      {"ten channels to flac", info("wavpack", layout(10, "")), "flac", Preset::Balanced,
       {"-c:a", "flac", "-compression_level", "5", "-sample_fmt", "s32", "-bits_per_raw_sample", "24", "-ac", "8"},
       {"FLAC admite hasta 8 canales: se mezcló a 7.1."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The extension "xyz" fits no target, which rules out a plain copy, and each row's codec
    // differs from what its target could take as it is. Every row therefore has to end in
    // re-encoding.
    auto decision = decide_audio(audio_job("in.xyz", c.target, c.preset), c.info);
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->plan, AudioPlan::Reencode);
    // The whole list is compared in order: encoder and quality first, then the rate, then the
    // channels.
    EXPECT_EQ(decision->codec_arguments, c.args);
    EXPECT_EQ(decision->notes, c.notes);
  }
}

TEST(DecideAudio, ContainerNotesFollowTheCodecNotes) {
  // AAC with tags and a cover: each target lacks something different of the three, so one source
  // reaches the different container notes.
  AudioStreamInfo tagged_with_cover = stereo("aac");
  tagged_with_cover.has_tags = true;
  tagged_with_cover.cover_stream_index = 1;
  // Notes keep a fixed order: those of the codec first, here the changed rate or the lossy
  // original, then the cover, then the tags. WAV gets all three kinds.
  const struct {
    std::string file;
    std::string target;
    Notes notes;
  } cases[] = {
      {"a.m4a", "ogg", {cover_note("OGG")}},
      {"a.m4a", "webm", {rate_note(44100, 48000), cover_note("WEBM")}},
      {"a.m4a", "aac", {cover_note("AAC"), AAC_TAGS_NOTE}},  // stream copy: no codec notes
      {"a.m4a", "wav", {LOSSY_WAV_NOTE, cover_note("WAV"), WAV_TAGS_NOTE}},
      {"a.m4a", "m4a", {}},  // plain copy
      {"a.m4a", "mp3", {}},
      {"a.m4a", "flac", {LOSSY_FLAC_NOTE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto decision = decide_audio(audio_job(c.file, c.target), tagged_with_cover);
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->notes, c.notes);
  }
  // The tag note depends on the source having tags, so without any the same stream copy has
  // nothing to say.
  AudioStreamInfo untagged = stereo("aac");
  EXPECT_TRUE(decide_audio(audio_job("a.m4a", "aac"), untagged)->notes.empty());
}

TEST(FfmpegArguments, FlacWithCoverToMp3) {
  // Runs the whole chain from the report to the command line, with a rate MP3 does not take and a
  // cover it does, so both the fitted rate and the second mapped stream must appear.
  auto probe = parse_probe(R"({"streams":[
      {"index":0,"codec_type":"audio","codec_name":"flac","sample_fmt":"s16","sample_rate":"96000","channels":2},
      {"index":1,"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1}}],
    "format":{"tags":{"title":"t"},"bit_rate":"900000"}})");
  ASSERT_TRUE(probe);
  auto info = audio_stream_info(*probe);
  ASSERT_TRUE(info);
  const JobSpec job = audio_job("/música/canción.flac", "mp3", Preset::Balanced);
  auto decision = decide_audio(job, *info);
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->plan, AudioPlan::Reencode);
  EXPECT_EQ(decision->notes, Notes{rate_note(96000, 48000)});
  // The order matters to ffmpeg: an option applies to the file named after it, so the protocol
  // list must stand before -i to limit what the source may open. The -abort_on option makes ffmpeg
  // fail when an output stream stays empty. The cover is copied, not encoded again, and marked as
  // attached so that players do not take it for a video.
  EXPECT_EQ(ffmpeg_arguments(job, *info, *decision, "/out/.canción.partial.mp3"),
            (Args{"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-abort_on", "empty_output_stream",
                  "-protocol_whitelist", "file,pipe", "-i", "/música/canción.flac", "-map", "0:0", "-map", "0:1",
                  "-c:v", "copy", "-disposition:v:0", "attached_pic", "-map_metadata", "0", "-c:a", "libmp3lame", "-q:a", "2", "-ar", "48000",
                  "-id3v2_version", "3", "-f", "mp3", "/out/.canción.partial.mp3"}));
}

TEST(FfmpegArguments, StreamCopyMapsOnlyTheAudio) {
  AudioStreamInfo info = stereo("opus", 48000);
  // The stream's own index, and not its place among the audio streams, goes into the mapping: 3
  // becomes "0:3".
  info.audio_stream_index = 3;
  info.has_real_video = true;
  // WebM carries no cover, so this index must not show up as a second mapping below.
  info.cover_stream_index = 5;
  const JobSpec job = audio_job("clip.webm", "webm");
  auto decision = decide_audio(job, info);
  ASSERT_TRUE(decision);
  // The codec and the extension would allow a plain copy; the real video is what turns it into a
  // stream copy.
  EXPECT_EQ(decision->plan, AudioPlan::StreamCopy);
  // Relative paths reach ffmpeg as "./…", never as a protocol or an option.
  EXPECT_EQ(ffmpeg_arguments(job, info, *decision, ".clip.partial.webm"),
            (Args{"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-abort_on", "empty_output_stream",
                  "-protocol_whitelist", "file,pipe", "-i", "./clip.webm", "-map", "0:3", "-map_metadata", "0",
                  "-c:a", "copy", "-f", "webm", "./.clip.partial.webm"}));
}

// Ogg and WebM keep a song's tags on its stream: they fill what the file's
// tags lack, and the tags that only describe the track are left out.
TEST(FfmpegArguments, StreamTagsFillTheGapsOfTheFileTags) {
  const struct {
    const char* what;
    const char* stream_tags;
    const char* format_tags;
    // A "key=" with nothing behind it makes ffmpeg drop that tag. The stream's tags are first
    // mapped to the file as a whole and the ones that describe only the track are then taken out
    // by name.
    Args metadata;  // what follows "-map_metadata" "0"
  } cases[] = {
      {"no stream tags", "{}", R"({"title":"t"})", {}},
      {"only what the file has, in another case", R"({"TITLE":"s"})", R"({"title":"t"})", {}},
      {"only track tags", R"({"handler_name":"SoundHandler","vendor_id":"[0][0][0][0]","language":"und"})", "{}", {}},
      {"an Ogg song", R"({"title":"s","ARTIST":"a","encoder":"Lavc libvorbis"})", "{}",
       {"-map_metadata:g", "0:s:2", "-metadata:g", "encoder="}},
      {"a WebM track beside file tags",
       R"({"title":"s","DURATION":"00:00:01.0","_STATISTICS_TAGS":"BPS","BPS":"96000"})", R"({"ALBUM":"g"})",
       {"-map_metadata:g", "0:s:2", "-metadata:g", "BPS=", "-metadata:g", "DURATION=", "-metadata:g",
        "_STATISTICS_TAGS="}},
      {"a track tag the file has stays", R"({"title":"s","language":"spa"})", R"({"LANGUAGE":"spa"})",
       {"-map_metadata:g", "0:s:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The sound is put at index 2, behind two other streams, so that a mapping which wrongly
    // counted audio streams would say 0 instead of 2.
    auto probe = parse_probe(std::string(R"({"streams":[{"index":0,"codec_type":"video"},{"index":1},)") +
                             R"({"index":2,"codec_type":"audio","codec_name":"vorbis","tags":)" + c.stream_tags +
                             R"(}],"format":{"tags":)" + c.format_tags + "}}");
    ASSERT_TRUE(probe) << probe.error();
    auto info = audio_stream_info(*probe);
    ASSERT_TRUE(info);
    const JobSpec job = audio_job("/a/song.ogg", "flac");
    auto decision = decide_audio(job, *info);
    ASSERT_TRUE(decision);
    const Args args = ffmpeg_arguments(job, *info, *decision, "/out/.song.partial.flac");
    // Finds the plain option only, as "-map_metadata:g" is a different string. Skipping it and its
    // "0", what remains before "-c:a" is what the stream's tags added, and nothing when they added
    // none.
    const auto map = std::ranges::find(args, "-map_metadata");
    ASSERT_NE(map, args.end());
    const auto codec = std::ranges::find(args, "-c:a");
    EXPECT_EQ(Args(map + 2, codec), c.metadata);
  }
}

// ----------------------------------------------------- with the real programs

// Runs ffmpeg to make a fixture; the test fails if it cannot.
fs::path make_media(const fs::path& path, Args args) {
  // ffmpeg applies output options to the next file it is given, so the row's arguments go in the
  // middle and the path comes last. The path is returned even if ffmpeg failed, so that the call
  // can stand inside an expression; the failed expectation marks the test.
  Args full = {"-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(path.native());
  auto made = run_tool("ffmpeg", full);
  EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->standard_error : "ffmpeg did not start");
  return path;
}

// Gives only the input part, a mono 440 Hz sine, so a caller appends its own channels and codec,
// or a second input, behind it.
Args tone(std::uint32_t rate, double seconds = 1.0) {
  return {"-f", "lavfi", "-i", "sine=f=440:r=" + std::to_string(rate) + ":d=" + std::to_string(seconds)};
}

// What ffprobe says of an output.
struct Described {
  // In the file's stream order. Comparing the whole list also proves that no extra stream, such as
  // a video, came along.
  std::vector<std::string> codecs;  // per stream
  // Stays empty until an audio stream has been seen, and describe uses that to keep later ones
  // from replacing the first.
  std::string sample_rate;          // of the first audio stream
  int channels = 0;
  std::string bits_per_raw_sample;
  bool cover = false;
  std::string title;  // from the format or any stream, any letter case
};

// Reduces the report to the few facts the tests compare. Without a report the test is marked as
// failed and the empty value goes back, so the caller's own checks fail too instead of reading a
// missing report.
Described describe(const fs::path& file) {
  Described d;
  auto json = reference_probe(file);
  EXPECT_TRUE(json) << file;
  if (!json) return d;
  // Called for the format first and then for each stream, so a title on a stream replaces the
  // file's. The key's case is ignored because containers write it differently.
  auto find_title = [&](const nlohmann::json& holder) {
    if (!holder.contains("tags")) return;
    for (const auto& [key, value] : holder["tags"].items()) {
      if (platform::lower_case_ascii(key) == "title") d.title = value.get<std::string>();
    }
  };
  find_title((*json)["format"]);
  for (const auto& s : (*json)["streams"]) {
    d.codecs.push_back(s.value("codec_name", ""));
    find_title(s);
    if (s.value("codec_type", "") == "audio" && d.sample_rate.empty()) {
      d.sample_rate = s.value("sample_rate", "");
      d.channels = s.value("channels", 0);
      // Read as text, because ffprobe prints this field as a string and leaves it out when it does
      // not apply.
      d.bits_per_raw_sample = s.value("bits_per_raw_sample", "");
    }
    // A cover is an ordinary video stream in the report; this mark is what tells it apart.
    if (s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1) d.cover = true;
  }
  return d;
}

// Gives each test its own source and output folders and one set of claimed names. Fixtures go to
// `src`, results to `out`, so a conversion can keep its source's name without meeting it.
class AudioJobs : public ::testing::Test {
 protected:
  // The tagged stereo FLAC with a PNG cover that most tests start from.
  fs::path tagged_flac() {
    auto cover = make_media(src / "cover.png", {"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1"});
    Args args = tone(44100);
    // Input 0 is the tone and input 1 the picture; mapping both is needed because ffmpeg would
    // otherwise choose the streams by itself. The tone is mono, so -ac 2 makes it the stereo
    // source the tests expect.
    args.insert(args.end(), {"-i", cover.native(), "-map", "0", "-map", "1", "-ac", "2", "-c:a", "flac", "-c:v", "png",
                             "-disposition:v", "attached_pic", "-metadata", "title=Prueba", "-metadata",
                             "artist=Alguien"});
    return make_media(src / "canción.flac", args);
  }

  // Uses the same claims for each job of a test and the Rename policy, so a second job for the
  // same name does not write over the first result. Without seams the real tools are used.
  std::expected<JobOutcome, ConversionError> run(const JobSpec& job, const EngineSeams& seams = {}) {
    return convert_job(job, out.path(), ConflictPolicy::Rename, claims, engine, seams);
  }

  // Outlives the single jobs, so a name one job has claimed stays taken for the next ones of the
  // same test.
  ClaimedOutputPaths claims;
  EngineState engine;

  TempDir src;
  TempDir out;
};

TEST_F(AudioJobs, EveryTargetFromATaggedStereoSourceWithCover) {
  const fs::path source = tagged_flac();
  // One source, seven targets. FLAC is the only one copied byte for byte, Opus the only one that
  // needs another rate, and raw AAC the only one that loses the title.
  const struct {
    std::string target;
    std::string file;
    std::string codec;
    std::string rate;
    bool cover;
    bool tags;
    bool reencoded;
    Notes notes;
  } cases[] = {
      {"webm", "canción.webm", "opus", "48000", false, true, true, {rate_note(44100, 48000), cover_note("WEBM")}},
      {"mp3", "canción.mp3", "mp3", "44100", true, true, true, {}},
      {"wav", "canción.wav", "pcm_s16le", "44100", false, true, true, {cover_note("WAV"), WAV_TAGS_NOTE}},
      {"flac", "canción.flac", "flac", "44100", true, true, false, {}},  // plain copy
      {"aac", "canción.aac", "aac", "44100", false, false, true, {cover_note("AAC"), AAC_TAGS_NOTE}},
      {"m4a", "canción.m4a", "aac", "44100", true, true, true, {}},
      {"ogg", "canción.ogg", "vorbis", "44100", false, true, true, {cover_note("OGG")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto result = run(audio_job(source, c.target));
    ASSERT_TRUE(result) << static_cast<int>(result.error().kind()) << " " << result.error().text();
    const auto& converted = std::get<Converted>(*result);
    EXPECT_EQ(converted.notes, c.notes);
    EXPECT_EQ(converted.reencoded, c.reencoded);
    const fs::path output = out / c.file;
    ASSERT_TRUE(fs::exists(output));
    // The difference is signed, because an output such as the WAV can be larger than its FLAC
    // source; subtracting the unsigned sizes first would wrap round.
    EXPECT_EQ(converted.bytesSaved,
              static_cast<std::int64_t>(fs::file_size(source)) - static_cast<std::int64_t>(fs::file_size(output)));
    const Described d = describe(output);
    ASSERT_FALSE(d.codecs.empty());
    EXPECT_EQ(d.codecs[0], c.codec);
    EXPECT_EQ(d.sample_rate, c.rate);
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.cover, c.cover);
    // The cover counts as a second stream, so without one there must be exactly the sound.
    EXPECT_EQ(d.codecs.size(), c.cover ? 2u : 1u);
    EXPECT_EQ(d.title, c.tags ? "Prueba" : "");
  }
  EXPECT_EQ(read_bytes(out / "canción.flac"), read_bytes(source));
  // No partial file stays behind.
  for (const auto& name : list_names(out.path())) EXPECT_EQ(name.find(".partial."), std::string::npos) << name;
}

TEST_F(AudioJobs, SixChannelsToMp3AreMixedToStereo) {
  Args args = tone(48000);
  // The rate stays at 48000, which MP3 takes, so the mix to stereo is the only thing to report.
  args.insert(args.end(), {"-ac", "6", "-c:a", "flac"});
  auto source = make_media(src / "surround.flac", args);
  auto result = run(audio_job(source, "mp3"));
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<Converted>(*result).notes, Notes{STEREO_NOTE});
  const Described d = describe(out / "surround.mp3");
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.sample_rate, "48000");
}

TEST_F(AudioJobs, HighRateWavToMp3TakesTheNearestAllowedRate) {
  Args args = tone(96000);
  args.insert(args.end(), {"-c:a", "pcm_s24le"});
  auto source = make_media(src / "master.wav", args);
  // Compact is used here, yet the rate is chosen by the format's limit alone: 96000 becomes 48000,
  // the largest MP3 rate of its family.
  auto result = run(audio_job(source, "mp3", Preset::Compact));
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<Converted>(*result).notes, Notes{rate_note(96000, 48000)});
  EXPECT_TRUE(std::get<Converted>(*result).reencoded);
  const Described d = describe(out / "master.mp3");
  EXPECT_EQ(d.codecs, std::vector<std::string>{"mp3"});
  EXPECT_EQ(d.sample_rate, "48000");
}

TEST_F(AudioJobs, FloatWavToFlacKeeps24Bits) {
  Args args = tone(44100);
  args.insert(args.end(), {"-c:a", "pcm_f32le"});
  auto source = make_media(src / "float.wav", args);

  // FLAC stores whole numbers only, so the 32-bit float samples are written with 24 bits and the
  // loss is told.
  auto to_flac = run(audio_job(source, "flac"));
  ASSERT_TRUE(to_flac);
  EXPECT_EQ(std::get<Converted>(*to_flac).notes, Notes{FLAC_DEPTH_NOTE});
  const Described d = describe(out / "float.flac");
  EXPECT_EQ(d.codecs, std::vector<std::string>{"flac"});
  EXPECT_EQ(d.bits_per_raw_sample, "24");

  auto to_wav = run(audio_job(source, "wav"));  // own codec and extension: copied
  ASSERT_TRUE(to_wav);
  // A copy saves 0 bytes, has no notes and is not marked as re-encoded.
  EXPECT_EQ(std::get<Converted>(*to_wav), (Converted{{}, 0, false}));
  EXPECT_EQ(read_bytes(out / "float.wav"), read_bytes(source));
}

TEST_F(AudioJobs, VideoWithSoundGivesOnlyTheSound) {
  Args args = {"-f", "lavfi", "-i", "testsrc=s=64x48:d=1:r=10"};
  const Args sound = tone(48000);
  // The sound is a second input. ffmpeg takes one video and one audio stream by itself here, so no
  // mapping is needed.
  args.insert(args.end(), sound.begin(), sound.end());
  args.insert(args.end(), {"-c:v", "libvpx-vp9", "-c:a", "libopus", "-shortest"});
  auto clip = make_media(src / "clip.webm", args);

  auto mp3 = run(audio_job(clip, "mp3"));
  ASSERT_TRUE(mp3);
  EXPECT_TRUE(std::get<Converted>(*mp3).reencoded);
  // One codec in the list shows that the VP9 stream was not carried along as if it were a cover.
  EXPECT_EQ(describe(out / "clip.mp3").codecs, std::vector<std::string>{"mp3"});

  // Same codec and extension, but a real video stream: a stream copy.
  auto webm = run(audio_job(clip, "webm"));
  ASSERT_TRUE(webm);
  // The saved bytes are compared with themselves, because the size depends on how the container is
  // written; what is checked is that there are no notes and no re-encoding.
  EXPECT_EQ(std::get<Converted>(*webm), (Converted{{}, std::get<Converted>(*webm).bytesSaved, false}));
  EXPECT_EQ(describe(out / "clip.webm").codecs, std::vector<std::string>{"opus"});
}

TEST_F(AudioJobs, SilentVideoHasNoAudio) {
  auto clip = make_media(src / "silent.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x48:d=1:r=10", "-c:v", "mpeg4"});
  // Both a lossy and a lossless target give the error, since it comes from the source and is found
  // before a plan is chosen.
  for (std::string target : {"mp3", "flac"}) {
    EXPECT_EQ(run(audio_job(clip, target)).error(), ConversionError::no_audio()) << target;
  }
  EXPECT_TRUE(list_names(out.path()).empty());
}

TEST_F(AudioJobs, CopiesWithoutReencoding) {
  Args mp3 = tone(44100);
  // A bitrate well above what Compact accepts for stereo MP3, so the same file is copied in
  // Balanced and re-encoded in Compact.
  mp3.insert(mp3.end(), {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "320k"});
  auto song = make_media(src / "song.mp3", mp3);
  auto plain = run(audio_job(song, "mp3"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<Converted>(*plain), (Converted{{}, 0, false}));
  EXPECT_EQ(read_bytes(out / "song.mp3"), read_bytes(song));

  // Compact wants less than 320 kbit/s: re-encoded at "-q:a" "5".
  auto smaller = run(audio_job(song, "mp3", Preset::Compact));
  ASSERT_TRUE(smaller);
  EXPECT_TRUE(std::get<Converted>(*smaller).reencoded);
  // Dropping from 320 kbit/s must make the file smaller, which is the reason Compact re-encodes a
  // file that is already MP3.
  EXPECT_GT(std::get<Converted>(*smaller).bytesSaved, 0);

  Args opus = tone(48000);
  // Opus fits WebM as it is and already has the rate Opus works at, so only the container changes
  // and there is nothing to note.
  opus.insert(opus.end(), {"-c:a", "libopus", "-b:a", "64k"});
  auto voice = make_media(src / "voice.opus", opus);
  auto copied = run(audio_job(voice, "webm"));
  ASSERT_TRUE(copied);
  EXPECT_FALSE(std::get<Converted>(*copied).reencoded);
  EXPECT_TRUE(std::get<Converted>(*copied).notes.empty());
  EXPECT_EQ(describe(out / "voice.webm").codecs, std::vector<std::string>{"opus"});
}

TEST_F(AudioJobs, ReportsWhatWentWrong) {
  auto song = tagged_flac();
  // 8192 equal bytes under a song's name hold no header ffprobe could recognise.
  auto damaged = src.write("damaged.mp3", std::string(8192, '\x5a'));

  EXPECT_EQ(run(audio_job(damaged, "mp3")).error(), ConversionError::corrupt());
  EXPECT_EQ(run(audio_job(damaged, "png")).error(), ConversionError::corrupt());  // the probe comes first
  EXPECT_EQ(run(audio_job(song, "png")).error(), ConversionError::unsupported());
  // A job claims its output name before it converts, and the claim is still there after the
  // failure.
  EXPECT_TRUE(claims.contains(output_path_key(out / "canción.png")));

  // An empty folder is the only place to search, with none given beside the executable, so neither
  // tool can be found although both are installed.
  TempDir nowhere;
  EngineSeams missing;
  missing.convert_audio = [&](const JobSpec& job, PartialFile& partial) {
    return convert_audio_with_tools(job, partial, ToolSearch{std::nullopt, nowhere.path().string()});
  };
  EXPECT_EQ(run(audio_job(song, "mp3"), missing).error(), ConversionError::engine_missing());
  EXPECT_TRUE(list_names(out.path()).empty());
}

// A source cut short right after its header: ffmpeg exits with 0 but the
// output would hold no sound at all.
TEST_F(AudioJobs, SourcesCutBeforeTheirFirstSampleAreCorrupt) {
  // Keeps the file up to the named chunk plus the chunk's own header. For "data" that is 8 bytes,
  // the name and the size; for "SSND" 16, as an offset and a block size follow; for "mdat" 4,
  // because MP4 writes the size before the name. With `extra`, some sound is kept as well.
  auto cut_after = [&](const fs::path& whole, std::string_view chunk, std::size_t header, const char* name,
                       std::size_t extra = 0) {
    const auto bytes = read_bytes(whole);
    const std::string text(bytes.begin(), bytes.end());
    const auto at = text.find(chunk);
    EXPECT_NE(at, std::string::npos) << name;
    return src.write(name, text.substr(0, at + header + extra));
  };
  Args m4a = tone(44100, 0.5);
  // Moves the index in front of the sound. Otherwise the cut would remove the index too, and the
  // file would be refused for that and not for its missing samples.
  m4a.insert(m4a.end(), {"-c:a", "aac", "-movflags", "+faststart"});
  const auto wav = make_media(src / "whole.wav", tone(44100, 0.5));
  const auto aiff = make_media(src / "whole.aiff", tone(44100, 0.5));
  const auto mp4 = make_media(src / "whole.m4a", m4a);
  cut_after(wav, "data", 8, "cut.wav");
  cut_after(aiff, "SSND", 16, "cut.aiff");
  cut_after(mp4, "mdat", 4, "cut.m4a");
  cut_after(wav, "data", 8, "short.wav", 400);  // 200 samples: still a sound
  fs::remove(wav);
  fs::remove(aiff);
  fs::remove(mp4);

  const struct {
    const char* file;
    const char* target;
    bool converts;
  } cases[] = {
      {"cut.wav", "mp3", false},  {"cut.wav", "flac", false}, {"cut.wav", "webm", false},
      {"cut.aiff", "m4a", false}, {"cut.aiff", "ogg", false}, {"cut.aiff", "flac", false},
      {"cut.aiff", "wav", false}, {"cut.m4a", "aac", false},  // a stream copy
      {"cut.m4a", "mp3", false},  {"cut.m4a", "flac", false}, {"short.wav", "flac", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " to " + c.target);
    // A folder for each row, so the names found in it can only come from that row's job.
    TempDir folder;
    auto result = convert_job(audio_job(src / c.file, c.target), folder.path(), ConflictPolicy::Rename, {});
    if (c.converts) {
      ASSERT_TRUE(result);
      EXPECT_EQ(list_names(folder.path()).size(), 1u);
    } else {
      // The job must fail even though the container is well-formed up to the cut; a success here
      // would leave a file without sound.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), ConversionError::corrupt());
      EXPECT_TRUE(list_names(folder.path()).empty());  // neither output nor partial file
    }
  }
}

// A FLAC stream in Ogg written where nothing could be rewritten (a pipe)
// carries a STREAMINFO total of 0, which FLAC defines as unknown; its copy
// into a FLAC file keeps that 0 and is still a whole sound.
TEST_F(AudioJobs, FlacCopiedOutOfOggWithAnUnknownSampleTotalConverts) {
  const auto wav = make_media(src / "tono.wav", tone(44100));
  // The shell gets the two paths as $0 and $1, so blanks or accents in them need no quoting.
  // ffmpeg writes to a pipe, where it cannot go back to fill in the total.
  auto piped = run_tool("sh", {"-c", "ffmpeg -v error -i \"$0\" -c:a flac -f ogg pipe:1 > \"$1\"", wav.native(),
                               (src / "tono.oga").native()});
  ASSERT_TRUE(piped && piped->exit_code == 0);
  auto result = run(audio_job(src / "tono.oga", "flac"));
  ASSERT_TRUE(result) << static_cast<int>(result.error().kind()) << " " << result.error().reason();
  const auto output = out / "tono.flac";
  auto total = run_tool("metaflac", {"--show-total-samples", output.native()});
  ASSERT_TRUE(total && total->exit_code == 0);
  EXPECT_EQ(total->standard_output, "0\n") << "the fixture no longer has an unknown total";
  // Decodes the whole output with FLAC's own tool, so the 0 in the header is shown not to stand
  // for an empty or damaged file.
  auto tested = run_tool("flac", {"-t", "-s", output.native()});
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->exit_code, 0u) << tested->standard_error;
}

// An HLS playlist or a concat list saved under a song's name would make
// ffmpeg read the file it names; the conversion refuses it before ffmpeg runs.
TEST_F(AudioJobs, APlaylistNamedLikeASongIsRefused) {
  Args secret = tone(44100);
  secret.insert(secret.end(), {"-c:a", "aac", "-f", "mpegts"});
  // The comma expression creates the folder while the arguments are evaluated, so it exists before
  // make_media starts ffmpeg.
  const auto segment = make_media(src / "secreto" / "s.ts", (fs::create_directories(src / "secreto"), secret));
  // Puts a copy of the segment beside the lists, so the entry 's.ts' names a real file. The lists
  // must be refused for what they are, and not because their entry is missing.
  fs::copy_file(segment, src / "a" / "b" / "s.ts", (fs::create_directories(src / "a" / "b"), fs::copy_options{}));
  // The smallest whole playlist with one entry; the path is the part that differs between the
  // rows.
  auto hls = [](const std::string& entry) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n" + entry + "\n#EXT-X-ENDLIST\n";
  };
  const fs::path lists[] = {
      src.write("a/b/lista.mp3", hls("../../secreto/s.ts")),
      src.write("a/b/absoluta.flac", hls(segment.string())),
      src.write("a/b/lista.m4a", "ffconcat version 1.0\nfile 's.ts'\n"),
      // ffprobe's concat reader refuses to open this one, and says why in English.
      src.write("a/b/lista.wav", "ffconcat version 1.0\nfile '" + segment.string() + "'\n"),
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.filename().string());
    // For two of the lists one target equals the extension, so a name that would suit a plain copy
    // does not get a list through either.
    for (const char* target : {"mp3", "wav"}) {
      EXPECT_EQ(run(audio_job(list, target)).error(), ConversionError::unsupported()) << target;
    }
  }
  EXPECT_TRUE(list_names(out.path()).empty());
}

// A FLAC source whose PICTURE block (imported by metaflac) holds each cover
// codec: every target that carries covers keeps it, re-encoded to PNG where
// its container cannot store the codec, and the output and its cover decode.
TEST_F(AudioJobs, EveryCoverCodecReachesEveryTargetThatCarriesCovers) {
  const auto sound = make_media(src / "tono.flac", tone(44100, 0.3));
  const struct {
    const char* codec;  // ffprobe's name
    Args make;          // ffmpeg's encoder for the 24 × 16 picture
    // The parts are the picture's type, its MIME type, a description and its size; 3 is the front
    // cover. metaflac reads the rest from the first three kinds of picture by itself, while BMP
    // and TIFF have to be described.
    const char* fields;  // what metaflac is told of the picture before its file name
  } covers[] = {
      {"mjpeg", {"-c:v", "mjpeg"}, "3||||"},
      {"png", {"-c:v", "png"}, "3||||"},
      {"gif", {"-c:v", "gif"}, "3||||"},
      {"bmp", {"-c:v", "bmp"}, "3|image/bmp||24x16x24|"},
      {"tiff", {"-c:v", "tiff"}, "3|image/tiff||24x16x24|"},
  };
  const struct {
    const char* target;
    // GIF, for example, stays GIF in MP3 but becomes PNG in FLAC and M4A, and TIFF becomes PNG
    // only in M4A.
    std::vector<std::string> kept;  // cover codecs stored as they are; the rest become PNG
  } targets[] = {
      {"flac", {"mjpeg", "png", "bmp", "tiff"}},
      {"mp3", {"mjpeg", "png", "gif", "bmp", "tiff"}},
      {"m4a", {"mjpeg", "png", "bmp"}},
  };
  for (const auto& cover : covers) {
    const std::string stem = std::string("con_") + cover.codec;
    Args picture = {"-f", "lavfi", "-i", "testsrc=s=24x16", "-frames:v", "1"};
    picture.insert(picture.end(), cover.make.begin(), cover.make.end());
    // The extension ".img" tells ffmpeg nothing about the format, so the image writer has to be
    // named.
    picture.insert(picture.end(), {"-f", "image2"});
    const auto image = make_media(src / (stem + ".img"), picture);
    const auto source = src / (stem + ".flac");
    // metaflac changes its file in place, so each cover goes into a copy and the plain sound stays
    // fit for the next one.
    fs::copy_file(sound, source);
    auto imported = run_tool("metaflac", {std::string("--import-picture-from=") + cover.fields + image.native(),
                                          source.native()});
    ASSERT_TRUE(imported && imported->exit_code == 0) << cover.codec;
    const auto probed = reference_probe(source);
    ASSERT_TRUE(probed);
    // Checks the fixture before the engine: if ffprobe did not see the cover, a later failure
    // would wrongly point at the conversion.
    ASSERT_EQ((*probed)["streams"].size(), 2u) << cover.codec << ": ffmpeg does not see the fixture's cover";
    ASSERT_EQ((*probed)["streams"][1]["codec_name"], cover.codec);
    // A FLAC source would be copied as it is into FLAC: that target starts
    // from an MP3 holding the same cover.
    const auto mp3 = make_media(src / (stem + "_mp3.mp3"), {"-i", source.native(), "-map", "0", "-c:a", "libmp3lame",
                                                            "-c:v", "copy", "-id3v2_version", "3"});
    for (const auto& t : targets) {
      SCOPED_TRACE(std::string(cover.codec) + " to " + t.target);
      const bool into_flac = std::string(t.target) == "flac";
      auto result = run(audio_job(into_flac ? mp3 : source, t.target));
      ASSERT_TRUE(result) << static_cast<int>(result.error().kind()) << " " << result.error().reason();
      // A cover that was kept, even as PNG, must not be reported as left out.
      for (const auto& note : std::get<Converted>(*result).notes) {
        EXPECT_EQ(note.find("carátula"), std::string::npos) << note;
      }
      // The FLAC target starts from the MP3 twin, whose stem ends in "_mp3", so the names are
      // "con_gif_mp3.flac" and "con_gif.m4a".
      const auto output = out / (stem + (into_flac ? "_mp3." : ".") + t.target);
      const auto described = reference_probe(output);
      ASSERT_TRUE(described);
      const auto& streams = (*described)["streams"];
      ASSERT_EQ(streams.size(), 2u) << "the cover was left out";
      const bool kept = std::ranges::find(t.kept, cover.codec) != t.kept.end();
      EXPECT_EQ(streams[1]["codec_name"], kept ? cover.codec : "png");
      EXPECT_EQ(streams[1]["disposition"]["attached_pic"], 1);
      // The cover decodes, and so does the sound.
      auto decoded = run_tool("ffmpeg", {"-v", "error", "-i", output.native(), "-map", "0", "-f", "null", "-"});
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->exit_code, 0u) << decoded->standard_error;
      if (into_flac) {
        auto tested = run_tool("flac", {"-t", "-s", output.native()});
        ASSERT_TRUE(tested);
        EXPECT_EQ(tested->exit_code, 0u) << tested->standard_error;
      }
    }
  }
}

// FLAC's metadata blocks end at 16 MiB: a larger cover cannot go in, and
// the person is told so.
TEST_F(AudioJobs, ACoverBeyondFlacsBlockLimitIsLeftOutWithANote) {
  // 2600 × 2600 × 3 bytes as BMP: about 19 MiB.
  const auto cover =
      make_media(src / "grande.bmp", {"-f", "lavfi", "-i", "testsrc=s=2600x2600", "-frames:v", "1", "-c:v", "bmp"});
  // 16 << 20 is 16777216 bytes, the limit in question. Checked so that a smaller picture cannot
  // make the test pass without meaning.
  ASSERT_GT(fs::file_size(cover), 16u << 20);
  Args args = tone(44100, 0.3);
  // The MP3 carries the picture unchanged, so the size limit is met only when the FLAC is made.
  args.insert(args.end(), {"-i", cover.native(), "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "copy",
                           "-disposition:v", "attached_pic", "-id3v2_version", "3"});
  const auto source = make_media(src / "grande.mp3", args);
  auto result = run(audio_job(source, "flac"));
  ASSERT_TRUE(result) << static_cast<int>(result.error().kind());
  const auto& notes = std::get<Converted>(*result).notes;
  // Looks for this note among the others, since going from MP3 to FLAC brings a note about lost
  // quality as well.
  EXPECT_NE(std::ranges::find(notes, std::string(FLAC_COVER_TOO_LARGE_NOTE)), notes.end());
  auto tested = run_tool("flac", {"-t", "-s", (out / "grande.flac").native()});
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->exit_code, 0u);
}

// A list whose entry is a FIFO would hold ffprobe (and ffmpeg) for ever
// once it opened the entry: the reader of lists is refused as soon as the
// list is recognised, and the run ends.
TEST_F(AudioJobs, APlaylistNamingAFifoIsRefusedWithoutWaiting) {
  // Nobody writes to this FIFO, so opening it for reading would block. It lies beside the lists,
  // where their relative entry points.
  ASSERT_EQ(::mkfifo((src / "seg.ts").c_str(), 0600), 0);
  const fs::path lists[] = {
      src.write("cancion.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nseg.ts\n#EXT-X-ENDLIST\n"),
      src.write("lista.flac", "ffconcat version 1.0\nfile seg.ts\n"),
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.filename().string());
    auto result = run(audio_job(list, "wav"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ConversionError::unsupported());
    // The text comes from the protocol and format limits given to the tool; it shows that the list
    // was turned away by them and not by a later step or a time limit.
    EXPECT_NE(result.error().reason().find("not on whitelist"), std::string::npos) << result.error().reason();
  }
  EXPECT_TRUE(list_names(out.path()).empty());
}

// Every tag of a file, from its format and from every stream, keys in lower case.
std::map<std::string, std::string> all_tags(const fs::path& file) {
  // Where a key occurs more than once, the later place wins: the format is read first and then the
  // streams in order.
  std::map<std::string, std::string> tags;
  auto json = reference_probe(file);
  EXPECT_TRUE(json) << file;
  if (!json) return tags;
  auto collect = [&](const nlohmann::json& holder) {
    if (!holder.contains("tags")) return;
    for (const auto& [key, value] : holder["tags"].items()) tags[platform::lower_case_ascii(key)] = value;
  };
  collect((*json)["format"]);
  for (const auto& stream : (*json)["streams"]) collect(stream);
  return tags;
}

// Ogg and WebM keep a song's tags on its stream; every target that holds
// tags gets them, and nothing that only described the source's track.
TEST_F(AudioJobs, TagsOnTheSourcesStreamReachEveryTarget) {
  // The "s:a:0" part writes the tags on the first audio stream and not on the file.
  const Args song_tags = {"-metadata:s:a:0", "title=Título", "-metadata:s:a:0", "artist=Alguien",
                          "-metadata:s:a:0", "album=Disco"};
  // The codec's options go before the tags and all of them behind the tone, as they belong to the
  // output.
  auto tagged = [&](const char* name, Args codec) {
    Args args = tone(48000, 0.5);
    args.insert(args.end(), codec.begin(), codec.end());
    args.insert(args.end(), song_tags.begin(), song_tags.end());
    return make_media(src / name, args);
  };
  const fs::path ogg = tagged("vorbis.ogg", {"-c:a", "libvorbis"});
  const fs::path opus = tagged("voz.opus", {"-c:a", "libopus"});
  // The tone is made at 48000 Hz and brought down to 16000, a rate Speex works at.
  const fs::path speex = tagged("voz.spx", {"-ar", "16000", "-c:a", "libspeex"});
  // This source has tags in both places: its comment is on the file, and the check below wants it
  // beside the title from the stream.
  const fs::path webm = tagged("clip.webm", {"-c:a", "libopus", "-metadata", "comment=del archivo"});
  // The fixtures really keep their tags on the stream.
  EXPECT_FALSE(reference_probe(ogg)->at("format").contains("tags"));
  const struct {
    fs::path source;
    std::vector<std::string_view> targets;
  } cases[] = {
      {ogg, {"flac", "mp3", "m4a", "wav"}},
      {opus, {"flac", "m4a"}},
      {speex, {"mp3", "m4a"}},
      {webm, {"mp3", "ogg"}},
  };
  for (const auto& [source, targets] : cases) {
    for (std::string_view target : targets) {
      const std::string what = source.filename().string() + " to " + std::string(target);
      SCOPED_TRACE(what);
      TempDir folder;
      auto result = convert_job(audio_job(source, std::string(target)), folder.path(), ConflictPolicy::Rename, {});
      ASSERT_TRUE(result) << result.error().text();
      const auto names = list_names(folder.path());
      ASSERT_EQ(names.size(), 1u);
      const auto tags = all_tags(folder / names[0]);
      // The count is asked first because at() throws for a missing key, which would end the test
      // without saying which tag was lost.
      EXPECT_EQ(tags.count("title") ? tags.at("title") : "", "Título");
      EXPECT_EQ(tags.count("artist") ? tags.at("artist") : "", "Alguien");
      EXPECT_EQ(tags.count("album") ? tags.at("album") : "", "Disco");
      if (source == webm) {
        EXPECT_EQ(tags.count("comment") ? tags.at("comment") : "", "del archivo");
      }
      // A duration describes the source's track and would be wrong on another file. This is not
      // checked for Ogg targets.
      if (target != "ogg") {
        EXPECT_EQ(tags.count("duration"), 0u);
      }
    }
  }
}

// What ffprobe reads back of the first audio stream: channels and layout.
std::pair<int, std::string> channels_of(const fs::path& file) {
  // A file without sound, or without a report, gives 0 channels and an empty name, and an audio
  // stream without a named layout gives its count with an empty name.
  auto json = reference_probe(file);
  EXPECT_TRUE(json) << file;
  if (!json) return {};
  for (const auto& stream : (*json)["streams"]) {
    if (stream.value("codec_type", "") == "audio") return {stream.value("channels", 0), stream.value("channel_layout", "")};
  }
  return {};
}

// Names the layouts as ffprobe writes them, so the note for "5.1(side)" keeps its brackets.
std::string layout_note(const char* target, const char* from, const char* to) {
  return std::string(target) + " no admite la distribución de canales " + from + ": se usó " + to + ".";
}

// Adds sources in a chosen speaker layout and a runner for tables of conversions. The tests below
// fill the table with what must be read back from each output.
class ChannelLayouts : public AudioJobs {
 protected:
  // A short tone in the layout, kept where ffprobe names it.
  fs::path in_layout(const std::string& layout, const char* file) {
    // The filter spreads the mono tone over the wanted layout inside the generated input, and PCM
    // keeps the channels as they are.
    return make_media(src / file, {"-f", "lavfi", "-i", "sine=d=0.2:r=48000,aformat=channel_layouts=" + layout,
                                   "-c:a", "pcm_s16le"});
  }

  // One conversion and what must come out of it. `channels` is the count in the output, which can
  // be larger than the source's when the nearest layout has more places.
  struct Case {
    fs::path source;
    const char* target;
    int channels;
    std::string layout;  // read back; empty: not checked
    Notes notes;
  };
  // Converts each row into a folder of its own with the Compact preset. A failed ASSERT leaves
  // only this function, so the remaining rows of the table are then not run.
  void convert_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.source.filename().string() + " to " + c.target);
      TempDir folder;
      auto result = convert_job(audio_job(c.source, c.target, Preset::Compact), folder.path(), ConflictPolicy::Rename, {});
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(std::get<Converted>(*result).notes, c.notes);
      const auto names = list_names(folder.path());
      ASSERT_EQ(names.size(), 1u);
      const auto [channels, layout] = channels_of(folder / names[0]);
      EXPECT_EQ(channels, c.channels);
      if (!c.layout.empty()) { EXPECT_EQ(layout, c.layout); }
    }
  }
};

// libopus and libvorbis place channels only in the Xiph layouts: side
// channels become back ones, and a layout without its own counterpart takes
// the smallest one that keeps every channel where it was.
TEST_F(ChannelLayouts, OpusAndVorbisTakeTheNearestXiphLayout) {
  const auto two_one = in_layout("2.1", "2.1.wav");
  const auto side = in_layout("5.1(side)", "side.wav");
  const auto five_side = in_layout("5.0(side)", "five.wav");
  const auto hexagonal = in_layout("hexagonal", "hex.wav");
  const auto quad_side = in_layout("quad(side)", "quad.wav");
  // 2.1 has a bass channel, and the smallest Xiph layout with one is 5.1, so three channels come
  // out as six. Where the places only change from side to back the count stays, and FLAC, which is
  // not bound to these layouts, keeps "5.1(side)" without a note.
  convert_all({
      {two_one, "webm", 6, "5.1", {layout_note("WEBM", "2.1", "5.1")}},
      {two_one, "ogg", 6, "5.1", {layout_note("OGG", "2.1", "5.1")}},
      {side, "webm", 6, "5.1", {layout_note("WEBM", "5.1(side)", "5.1")}},
      {side, "ogg", 6, "5.1", {layout_note("OGG", "5.1(side)", "5.1")}},
      {five_side, "webm", 5, "5.0", {layout_note("WEBM", "5.0(side)", "5.0")}},
      {hexagonal, "webm", 6, "5.1", {layout_note("WEBM", "hexagonal", "5.1")}},
      {quad_side, "webm", 4, "quad", {layout_note("WEBM", "quad(side)", "quad")}},
      {side, "flac", 6, "5.1(side)", {}},  // any layout up to eight channels
      {side, "m4a", 6, "5.1", {layout_note("M4A", "5.1(side)", "5.1")}},
  });
}

// ffmpeg's AAC encoder names only its standard layouts; any other would be
// read back as an unknown one.
TEST_F(ChannelLayouts, AacTakesTheNearestStandardLayout) {
  const auto ac3_side = make_media(src / "side.mkv", {"-f", "lavfi", "-i",
                                                      "sine=d=0.2:r=48000,aformat=channel_layouts=5.1(side)", "-c:a",
                                                      "ac3"});
  // Makes sure that the AC-3 source really has side channels; with plain 5.1 the rows below would
  // have nothing to adjust.
  ASSERT_EQ(channels_of(ac3_side), (std::pair<int, std::string>{6, "5.1(side)"}));
  const auto seven = in_layout("6.1", "6.1.wav");
  const auto quad = in_layout("quad(side)", "quad.wav");
  // The counts grow to the next standard layout: the seven channels of 6.1 become the eight of
  // 7.1, and the four of quad(side) become the five of 5.0. The raw AAC rows also get the tag
  // note, for what ffmpeg wrote into the fixture.
  convert_all({
      {ac3_side, "m4a", 6, "5.1", {layout_note("M4A", "5.1(side)", "5.1")}},
      {ac3_side, "aac", 6, "5.1", {layout_note("AAC", "5.1(side)", "5.1"), AAC_TAGS_NOTE}},
      {seven, "m4a", 8, "7.1", {layout_note("M4A", "6.1", "7.1")}},
      {quad, "aac", 5, "5.0", {layout_note("AAC", "quad(side)", "5.0"), AAC_TAGS_NOTE}},
  });
}

// Speex has no layout of its own; beyond what a target holds, the channels
// are mixed down with the target's note.
TEST_F(ChannelLayouts, UnnamedAndTooManyChannels) {
  Args speex = tone(16000, 0.2);
  speex.insert(speex.end(), {"-ac", "2", "-c:a", "libspeex"});
  const auto voice = make_media(src / "voz.spx", speex);
  // The empty name is the point of this source: the outputs must read back as "stereo", without a
  // note about a changed layout.
  ASSERT_EQ(channels_of(voice), (std::pair<int, std::string>{2, ""}));
  const auto many = in_layout("hexadecagonal", "16.wav");
  ASSERT_EQ(channels_of(many).first, 16);
  const auto more = in_layout("22.2", "24.wav");
  ASSERT_EQ(channels_of(more).first, 24);
  // The limits are 2 channels for MP3, 8 for WebM and FLAC and 16 for both AAC targets. Sixteen
  // channels therefore pass through M4A without a note, and twenty-four are mixed down to sixteen.
  // The layout is left unchecked where the output has sixteen.
  convert_all({
      {voice, "m4a", 2, "stereo", {}},
      {voice, "aac", 2, "stereo", {AAC_TAGS_NOTE}},  // ffmpeg's encoder tag
      {voice, "webm", 2, "stereo", {}},
      {many, "webm", 8, "7.1", {"WEBM admite hasta 8 canales: se mezcló a 7.1."}},
      {many, "flac", 8, "7.1", {"FLAC admite hasta 8 canales: se mezcló a 7.1."}},
      {many, "ogg", 16, "", {}},
      {many, "m4a", 16, "", {}},
      {more, "m4a", 16, "", {"M4A admite hasta 16 canales: se mezcló a 16 canales."}},
      {more, "aac", 16, "", {"AAC admite hasta 16 canales: se mezcló a 16 canales.", AAC_TAGS_NOTE}},
      {many, "mp3", 2, "stereo", {STEREO_NOTE}},
  });
}

// Rates above what FLAC and Vorbis take (DSD-like 705.6 kHz, 768 kHz) are
// fitted to the nearest rate each takes, with the sample-rate note.
TEST_F(AudioJobs, RatesNoEncoderTakesAreFitted) {
  // 705600 is 64 × 11025 and 768000 is 16 × 48000, so each goes to the largest rate of its own
  // family: FLAC gets 352800 and 384000, and M4A gets 88200 and 96000.
  const struct {
    std::uint32_t rate;
    const char* target;
    std::uint32_t fitted;
  } cases[] = {
      {705600, "flac", 352800}, {768000, "flac", 384000}, {705600, "ogg", 176400}, {768000, "ogg", 192000},
      {768000, "webm", 48000},  {705600, "mp3", 44100},   {768000, "m4a", 96000},  {705600, "m4a", 88200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " to " + c.target);
    const fs::path source = src / (std::to_string(c.rate) + ".wav");
    // The rows share a source for each rate, so it is made only the first time it is asked for.
    if (!fs::exists(source)) make_media(source, tone(c.rate, 0.05));
    TempDir folder;
    auto result = convert_job(audio_job(source, c.target), folder.path(), ConflictPolicy::Rename, {});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(std::get<Converted>(*result).notes, Notes{rate_note(c.rate, c.fitted)});
    const auto names = list_names(folder.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(describe(folder / names[0]).sample_rate, std::to_string(c.fitted));
  }
}

// A helper this process started whose command line holds `argument`, once
// it runs; 0 until then.
pid_t running_child_with(std::string_view name, std::string_view argument) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    // The first four words of /proc/<pid>/stat are the id, the name in brackets, the state and the
    // parent's id. An entry that is no process, or has just ended, fails to read and is skipped.
    std::string pid, comm, state, parent;
    if (!(stat >> pid >> comm >> state >> parent)) continue;
    // The parent must be this very process, so an ffmpeg started by another test or program is
    // left alone. State Z means that it has already ended and only waits to be collected.
    if (comm != "(" + std::string(name) + ")" || state == "Z" || parent != std::to_string(::getpid())) continue;
    // The arguments are separated by NUL bytes and searched as one string, so `argument` may be
    // just a part of one of them.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(argument) != std::string::npos) return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

// Killed from outside in the middle of its work (the person, another
// program, the system): the job says the helper was ended and leaves nothing.
TEST_F(AudioJobs, AKilledFfmpegFailsSayingTheHelperWasEnded) {
  // Four hours of silence at a low rate: quick to make, yet long enough to convert that the loop
  // below can catch ffmpeg at work.
  auto long_song = make_media(src / "larga.flac", {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "14400",
                                                   "-c:a", "flac"});
  std::atomic<bool> done = false;
  // The type needs a first value. Skipped counts as a success, so the check for a failure below
  // would notice a job that never stored its result.
  std::expected<JobOutcome, ConversionError> result = Skipped{};
  std::thread job([&] {
    result = run(audio_job(long_song, "mp3"));
    // Set after the result, it ends the search below when the job finishes first. The result
    // itself is read only after the join.
    done = true;
  });
  pid_t helper = 0;
  while (helper == 0 && !done) {
    helper = running_child_with("ffmpeg", HANDED_OUTPUT);  // the conversion, not a listing
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The test for 0 matters, because kill with 0 would signal the whole process group, this test
  // included.
  if (helper != 0) ::kill(helper, SIGKILL);
  // Joined before the first ASSERT, since returning from the test with a running thread would end
  // the whole program.
  job.join();
  ASSERT_NE(helper, 0) << "ffmpeg ended before it could be killed";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConversionError::failed("ffmpeg fue detenido antes de terminar"));
  EXPECT_TRUE(list_names(out.path()).empty()) << "neither output nor partial file";
}

TEST_F(AudioJobs, FailedFfmpegRemovesThePartialFile) {
  auto song = tagged_flac();
  // The real ffprobe from the PATH, and beside the executable an ffmpeg that
  // writes half a file and then reports a refused write.
  TempDir tools;
  // The empty loop leaves `last` holding the final argument, which is the output path. The script
  // writes there, reports that same path as refused and ends with 1, as ffmpeg does when it may
  // not write.
  auto fake = tools.write("ffmpeg",
                          "#!/bin/sh\nfor last; do :; done\necho half > \"$last\"\n"
                          "echo \"$last: Permission denied\" >&2\nexit 1\n");
  ::chmod(fake.c_str(), 0755);
  // The system's search is kept for ffprobe, and only the folder beside the executable is
  // replaced. That folder holds nothing but the script, so ffmpeg comes from there.
  ToolSearch search = ToolSearch::system();
  search.directory = tools.path();
  EngineSeams seams;
  seams.convert_audio = [&](const JobSpec& job, PartialFile& partial) {
    return convert_audio_with_tools(job, partial, search);
  };
  auto result = run(audio_job(song, "mp3"), seams);
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().kind(), ConversionError::Kind::Io);  // switch off: a failed write, not a protected source
  // The kind of the error is taken from the helper's text, as its exit code of 1 says nothing
  // about the reason.
  EXPECT_EQ(result.error().system_error().kind(), platform::ErrorKind::PermissionDenied);
  EXPECT_TRUE(list_names(out.path()).empty());
}

TEST_F(AudioJobs, FfmpegNeverWritesThroughALinkPlantedAtThePartialName) {
  auto song = tagged_flac();
  TempDir elsewhere;
  auto victim = elsewhere.write("importante.txt", "mine");
  // The link has the very name the job would use first for its partial file and points to a file
  // outside the output folder.
  fs::create_symlink(victim, out / ".canción.partial.mp3");
  auto result = run(audio_job(song, "mp3"));
  ASSERT_TRUE(result) << static_cast<int>(result.error().kind());
  // "mine" is 4 bytes long, so any sound written through the link would change the size.
  EXPECT_EQ(velmarind::testing::read_bytes(victim).size(), 4u);
  // The link is not this program's to clear: the job takes the next name.
  EXPECT_EQ(list_names(out.path()), (std::vector<std::string>{".canción.partial.mp3", "canción_1.mp3"}));
  EXPECT_TRUE(fs::is_symlink(out / ".canción.partial.mp3"));
  EXPECT_FALSE(fs::is_symlink(out / "canción_1.mp3"));
  // The job under the second name is a full conversion, with its sound and its cover.
  EXPECT_EQ(describe(out / "canción_1.mp3").codecs, (std::vector<std::string>{"mp3", "png"}));
}

}  // namespace
}  // namespace velmarind::engine
