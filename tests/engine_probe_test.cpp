/*
 * Checks the reading of ffprobe's JSON at two levels. The ParseProbe tests hand text straight to
 * parse_probe and compare whole Probe records or expect a refusal, without starting a process. The
 * ProbeFile tests go through universal::probe_file, first with the installed ffmpeg and ffprobe,
 * then with a shell script in the place of ffprobe, so that output, exit code and arguments can be
 * set exactly. Small builders ahead of the tables supply the expected records.
 */
#include "engine/probe.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "engine/tools.hpp"
#include "engine/universal/probe_file.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine {
namespace {

namespace fs = std::filesystem;
using velmarind::testing::TempDir;

// Trimmed from what ffprobe 5.1 writes for a tagged FLAC with a cover.
constexpr std::string_view FFPROBE_FLAC = R"({
    "streams": [
        {
            "index": 0, "codec_name": "flac", "codec_type": "audio", "sample_fmt": "s16",
            "sample_rate": "44100", "channels": 2, "channel_layout": "stereo", "bits_per_sample": 0,
            "bits_per_raw_sample": "16", "level": -99, "start_time": "0.000000",
            "disposition": {"default": 0, "dub": 0, "attached_pic": 0, "still_image": 0},
            "side_data_list": [{"side_data_type": "x", "nested": [[1, 2.5e3], {"deep": [null, true]}]}]
        },
        {
            "index": 1, "codec_name": "png", "codec_type": "video", "width": 16,
            "disposition": {"default": 0, "attached_pic": 1},
            "tags": {"comment": "Other"}
        }
    ],
    "format": {
        "filename": "song.flac", "nb_streams": 2, "format_name": "flac", "bit_rate": "166992", "probe_score": 100,
        "tags": {"title": "Prueba", "artist": "Alguien"}
    }
}
)";

// Starts from a default PFormat and lets a table row change just the fields it is about, in one
// expression. The parameter is a plain function pointer, so a lambda passed here must capture
// nothing.
PFormat with_format(void (*set)(PFormat&)) {
  PFormat format;
  set(format);
  return format;
}

// Expected result of the row "array forms". The assignments follow the positions in that row's
// inner array: 7 is the index, then codec_type, codec_name, sample_rate, channels and so on up to
// tags. The text values all differ, so two swapped positions would show as a mismatch.
PStream array_form_stream() {
  PStream s;
  s.index = 7;
  s.codec_type = "audio";
  s.codec_name = "mp3";
  s.sample_rate = "48000";
  s.channels = 2u;
  s.sample_fmt = "fltp";
  s.bits_per_raw_sample = "24";
  s.bits_per_sample = 0u;
  s.bit_rate = "128000";
  s.disposition = {1};
  s.tags = {{"k", "v"}};
  return s;
}

TEST(ParseProbe, ReadsFfprobesReport) {
  auto probe = parse_probe(FFPROBE_FLAC);
  ASSERT_TRUE(probe) << probe.error();
  ASSERT_EQ(probe->streams.size(), 2u);
  const PStream& audio = probe->streams[0];
  EXPECT_EQ(audio.index, 0u);
  EXPECT_EQ(audio.codec_type, "audio");
  EXPECT_EQ(audio.codec_name, "flac");
  EXPECT_EQ(audio.sample_rate, "44100");
  EXPECT_EQ(audio.channels, 2u);
  EXPECT_EQ(audio.sample_fmt, "s16");
  EXPECT_EQ(audio.bits_per_raw_sample, "16");
  EXPECT_EQ(audio.bits_per_sample, 0u);
  // The report has a bit_rate in its format but none in this stream, so the field must stay empty
  // and not borrow 166992 from the container.
  EXPECT_EQ(audio.bit_rate, std::nullopt);
  EXPECT_EQ(audio.disposition.attached_pic, 0);
  EXPECT_TRUE(audio.tags.empty());
  EXPECT_EQ(audio.channel_layout, "stereo");
  EXPECT_EQ(probe->streams[1].disposition.attached_pic, 1);
  EXPECT_EQ(probe->streams[1].tags, (ProbeTags{{"comment", "Other"}}));
  EXPECT_EQ(probe->format.bit_rate, "166992");
  EXPECT_EQ(probe->format.format_name, "flac");
  EXPECT_EQ(probe->format.tags, (ProbeTags{{"artist", "Alguien"}, {"title", "Prueba"}}));
}

// Differs from a default stream in index and, when given, attached_pic. Comparing against it also
// shows that the parser left the remaining fields at their defaults.
PStream indexed(std::uint32_t index, std::uint8_t attached_pic = 0) {
  PStream stream;
  stream.index = index;
  stream.disposition.attached_pic = attached_pic;
  return stream;
}

// The array forms accepted here mark the lower bounds: nine elements are enough for a stream,
// because disposition and tags may be left off, two for a format, and none for a probe or a
// disposition. Wrongly cased keys are skipped with their values, so "Channels":-1 does no harm
// although a real channels of -1 is refused. A repeated tag keeps its later value, unlike a
// repeated record key, which is an error.
TEST(ParseProbe, AbsentAndNullValuesTakeTheirDefaults) {
  const struct {
    const char* what;
    std::string_view text;
    Probe expected;
  } cases[] = {
      {"empty object", "{}", Probe{}},
      {"whitespace around", " \t\r\n{}\n ", Probe{}},
      {"empty array", "[]", Probe{}},
      {"minimal stream", R"({"streams":[{"index":3}]})", Probe{{indexed(3)}, {}}},
      {"nulls where allowed",
       R"({"streams":[{"index":0,"codec_type":null,"codec_name":null,"sample_rate":null,"channels":null,
           "sample_fmt":null,"bits_per_raw_sample":null,"bits_per_sample":null,"bit_rate":null}],
           "format":{"bit_rate":null}})",
       Probe{{PStream{}}, {}}},
      {"disposition with other flags only", R"({"streams":[{"index":0,"disposition":{"default":1,"dub":1}}]})",
       Probe{{PStream{}}, {}}},
      {"empty disposition", R"({"streams":[{"index":0,"disposition":{}}]})", Probe{{PStream{}}, {}}},
      {"attached_pic at the top of its range", R"({"streams":[{"index":4294967295,"disposition":{"attached_pic":255}}]})",
       Probe{{indexed(4294967295u, 255)}, {}}},
      {"a tag given twice keeps the later value", R"({"format":{"tags":{"a":"1","a":"2"}}})",
       Probe{{}, with_format([](PFormat& f) { f.tags = {{"a", "2"}}; })}},
      {"keys are case-sensitive", R"({"streams":[{"index":0,"Index":"x","bitrate":5,"Channels":-1}]})",
       Probe{{PStream{}}, {}}},
      {"escapes are decoded", R"({"format":{"tags":{"t":"caf\u00e9 \"x\" \ud83c\udfb5"}}})",
       Probe{{}, with_format([](PFormat& f) { f.tags = {{"t", "café \"x\" \xF0\x9F\x8E\xB5"}}; })}},
      {"array forms", R"([[[7,"audio","mp3","48000",2,"fltp","24",0,"128000",[1],{"k":"v"}]],[{},"64000"]])",
       Probe{{array_form_stream()},
             with_format([](PFormat& f) { f.bit_rate = "64000"; })}},
      {"stream array without disposition and tags", R"({"streams":[[1,null,null,null,null,null,null,null,null]]})",
       Probe{{indexed(1)}, {}}},
      {"probe array may stop early", R"([[]])", Probe{}},
      {"format name", R"({"format":{"format_name":"ogg"}})", Probe{{}, with_format([](PFormat& f) { f.format_name = "ogg"; })}},
      {"format array with its name", R"([[],[{},null,"hls"]])", Probe{{}, with_format([](PFormat& f) { f.format_name = "hls"; })}},
      {"empty disposition array", R"({"streams":[{"index":0,"disposition":[]}]})", Probe{{PStream{}}, {}}},
  };
  // A row that does not parse ends the test, since a failed result has no value to dereference. A
  // wrong record is reported under the row's name and the loop goes on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto probe = parse_probe(c.text);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(*probe, c.expected);
  }
}

// Numbers are judged by spelling as well as value: 2.0, 2e0 and -0 are refused although each
// equals a whole number in range. The limits sit one above the accepted maximum, 4294967296 for 32
// bits and 256 for attached_pic. Null is refused for index, disposition, tags, streams and format.
// A stream array of eight elements is too short and one of twelve too long, where the table before
// accepts nine and eleven.
TEST(ParseProbe, RefusesWhatTheRecordsDoNotAllow) {
  const struct {
    const char* what;
    std::string_view text;
  } cases[] = {
      {"empty output", ""},
      {"whitespace only", " \n\t "},
      {"text after the document", "{} x"},
      {"a second document", "{}{}"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"document is not a record", "5"},
      {"null document", "null"},
      {"stream without index beside good ones", R"({"streams":[{"index":0},{"codec_type":"audio"},{"index":2}]})"},
      {"channels as float", R"({"streams":[{"index":0,"channels":2.0}]})"},
      {"channels negative", R"({"streams":[{"index":0,"channels":-1}]})"},
      {"channels minus zero", R"({"streams":[{"index":0,"channels":-0}]})"},
      {"channels as string", R"({"streams":[{"index":0,"channels":"2"}]})"},
      {"channels with exponent", R"({"streams":[{"index":0,"channels":2e0}]})"},
      {"channels above 32 bits", R"({"streams":[{"index":0,"channels":4294967296}]})"},
      {"index above 64 bits", R"({"streams":[{"index":18446744073709551616}]})"},
      {"index null", R"({"streams":[{"index":null}]})"},
      {"index boolean", R"({"streams":[{"index":true}]})"},
      {"sample_rate as number", R"({"streams":[{"index":0,"sample_rate":44100}]})"},
      {"bit_rate as number in format", R"({"format":{"bit_rate":128000}})"},
      {"attached_pic 256", R"({"streams":[{"index":0,"disposition":{"attached_pic":256}}]})"},
      {"attached_pic true", R"({"streams":[{"index":0,"disposition":{"attached_pic":true}}]})"},
      {"disposition null", R"({"streams":[{"index":0,"disposition":null}]})"},
      {"tag value not text", R"({"format":{"tags":{"title":5}}})"},
      {"tags null", R"({"format":{"tags":null}})"},
      {"tags as array", R"({"format":{"tags":["a"]}})"},
      {"streams null", R"({"streams":null})"},
      {"streams an object", R"({"streams":{"index":0}})"},
      {"format null", R"({"format":null})"},
      {"stream null", R"({"streams":[null]})"},
      {"index twice", R"({"streams":[{"index":0,"index":0}]})"},
      {"format twice", R"({"format":{},"format":{}})"},
      {"optional key twice", R"({"streams":[{"index":0,"codec_name":null,"codec_name":null}]})"},
      {"attached_pic twice", R"({"streams":[{"index":0,"disposition":{"attached_pic":0,"attached_pic":0}}]})"},
      {"stream array too short", R"({"streams":[[0,null,null,null,null,null,null,null]]})"},
      {"stream array too long", R"({"streams":[[0,null,null,null,null,null,null,null,null,{},{},1]]})"},
      {"format array too short", R"({"format":[{}]})"},
      {"format array too long", R"({"format":[{},null,null,null,null,1]})"},
      {"format_name as number", R"({"format":{"format_name":1}})"},
      {"probe array too long", R"([[],{},1])"},
      {"disposition array too long", R"({"streams":[{"index":0,"disposition":[0,0]}]})"},
      {"missing comma", R"({"streams":[] "format":{}})"},
      {"trailing comma", R"({"streams":[],})"},
      {"unterminated string", R"({"format":{"tags":{"a":"b}}})"},
      {"invalid escape", R"({"format":{"tags":{"a":"\q"}}})"},
      {"lone surrogate escape", R"({"format":{"tags":{"a":"\ud800"}}})"},
      {"invalid UTF-8", "{\"format\":{\"tags\":{\"a\":\"\xFF\"}}}"},
      {"bare word", R"({"streams":[{"index":0,"x":undefined}]})"},
      {"comment", "{} // note"},
      {"leading zero", R"({"streams":[{"index":01}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Just the refusal is asserted, so the error text stays free to change. EXPECT keeps the loop
    // going, and one run names every row that was wrongly accepted.
    EXPECT_FALSE(parse_probe(c.text).has_value());
  }
}

// Skipping an unknown value must not use call stack in proportion to its depth: each of the 100000
// rounds opens an array and an object, 200000 levels in all. The deep value comes before streams,
// so the parser has to find its exact end to read index 9.
TEST(ParseProbe, UnknownKeysNestDeepWithoutHarm) {
  std::string deep = R"({"x":)";
  for (int i = 0; i < 100000; ++i) deep += "[{\"a\":";
  deep += "1";
  for (int i = 0; i < 100000; ++i) deep += "}]";
  deep += R"(,"streams":[{"index":9}]})";
  auto probe = parse_probe(deep);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->streams.at(0).index, 9u);
}

// The check is an EXPECT because ASSERT macros need a function that returns void. If ffmpeg is
// absent or fails, the path is returned all the same and the caller fails when it probes it.
fs::path make_wav(const TempDir& dir) {
  auto path = dir / "tone.wav";
  auto made = run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:r=8000:d=0.2", path.native()});
  EXPECT_TRUE(made && made->exit_code == 0);
  return path;
}

// Runs the real tools, so ffmpeg and ffprobe must both be installed. The 8000 is the rate make_wav
// asks for; it is compared as text because ffprobe writes sample_rate as a JSON string.
TEST(ProbeFile, DescribesARealFile) {
  TempDir dir;
  auto probe = universal::probe_file(make_wav(dir));
  ASSERT_TRUE(probe) << static_cast<int>(probe.error().kind());
  ASSERT_EQ(probe->streams.size(), 1u);
  EXPECT_EQ(probe->streams[0].codec_type, "audio");
  EXPECT_EQ(probe->streams[0].sample_rate, "8000");
  EXPECT_EQ(probe->format.format_name, "wav");
  EXPECT_EQ(probe->format.probe_score, 99u);
  EXPECT_TRUE(probe->format.duration.has_value());
}

TEST(ProbeFile, ClassifiesFfprobesFailures) {
  TempDir dir;
  EXPECT_EQ(universal::probe_file(dir / "absent.wav").error(), ConversionError::missing());
  auto garbage = dir.write("noise.mp3", std::string(4096, '\x5a'));
  EXPECT_EQ(universal::probe_file(garbage).error(), ConversionError::corrupt());
}

TEST(ProbeFile, OutputThatIsNotOneJsonDocumentIsCorrupt) {
  TempDir dir;
  auto script = dir / "ffprobe";
  // The search is given the temp directory, so the script named ffprobe there runs in place of the
  // installed one.
  const ToolSearch search{dir.path(), ""};
  // Rewrites the script and probes again, so each call is one pretended answer. The chmod must
  // come before probe_file, since a script without the execute bit cannot be started. The file
  // any.wav is never created; the script does not open it.
  auto answer = [&](std::string_view body) {
    TempDir::write_at(script, "#!/bin/sh\n" + std::string(body) + "\n");
    ::chmod(script.c_str(), 0755);
    return universal::probe_file(search, dir / "any.wav");
  };
  EXPECT_EQ(answer("echo 'not json'").error(), ConversionError::corrupt());
  EXPECT_EQ(answer("echo '{} trailing'").error(), ConversionError::corrupt());
  // The command true prints nothing and exits with 0: a successful exit is not enough without a
  // document.
  EXPECT_EQ(answer("true").error(), ConversionError::corrupt());
  EXPECT_EQ(answer("printf ' [1, {\"a\": null}] \\n'").error(), ConversionError::corrupt());
  EXPECT_NE(answer("echo '[1]'").error().reason().find("ffprobe's answer"), std::string::npos);
  auto ok = answer("printf ' {\"streams\": [{\"index\": 0, \"codec_type\": \"audio\"}]} \\n'");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->streams.size(), 1u);
  EXPECT_EQ(ok->streams[0].codec_type, "audio");
  // The path follows the arguments, unchanged; this ffprobe gives no list
  // of demuxers, so none is passed.
  const std::string logged = (dir / "arguments").string();
  // The script joins its arguments with spaces through $* and then prints {} so that the probe
  // still succeeds. The redirection empties the log on each run, so what is read back belongs to
  // the last call of ffprobe.
  ASSERT_TRUE(answer("printf '%s' \"$*\" > " + logged + "; echo '{}'"));
  std::ifstream in(logged);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line,
            "-v error -print_format json -show_format -show_streams -protocol_whitelist file,pipe -pattern_type none -i " +
                (dir / "any.wav").string());
  // A list or playlist that names other files is refused by its name too.
  EXPECT_EQ(answer(R"(echo '{"format": {"format_name": "hls", "tags": {}, "bit_rate": null}}')").error(),
            ConversionError::unsupported());
  // The exit code marks the failure and the words on stderr choose its kind.
  EXPECT_EQ(answer("echo 'x.wav: Permission denied' >&2; exit 1").error(), ConversionError::protected_source());
}

}  // namespace
}  // namespace velmarind::engine
