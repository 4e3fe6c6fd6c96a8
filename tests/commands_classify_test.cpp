/*
 * Checks how a file is sorted into image, audio, video or a rejection with its reason. The checks
 * follow the order of the decision itself: the extension tables, which settle listed names without
 * opening the file, then the first bytes, then ffprobe's report on what is left. Whole files go
 * through classify_file, with fixtures made by ffmpeg and renamed to unlisted extensions so that
 * the later stages are reached; hand-written reports go through judge, which needs no ffprobe.
 * Passing an empty tool search to classify_file separates what the first bytes decide from what
 * ffprobe decides.
 */
#include "commands/classify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/tools.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace velmarind::commands {
namespace {

namespace fs = std::filesystem;
using engine::MediaKind;
using testing::TempDir;

const ClassificationOutcome IMAGE = Accepted{MediaKind::Image, false};
const ClassificationOutcome AUDIO = Accepted{MediaKind::Audio, false};
// A video is accepted for its sound: the kind is Audio, and the flag alone tells it from a plain
// audio file.
const ClassificationOutcome VIDEO = Accepted{MediaKind::Audio, true};
const ClassificationOutcome NOT_MEDIA = Rejected{NOT_MEDIA_REASON};
const ClassificationOutcome UNREADABLE = Rejected{UNREADABLE_REASON};
const ClassificationOutcome EMPTY = Rejected{EMPTY_FILE_REASON};
const ClassificationOutcome SILENT = Rejected{SILENT_VIDEO_REASON};

// ffprobe looked for in an empty folder only: as if it were not installed.
struct NoFfprobe {
  // nowhere has to come before search: members are built in the order of declaration, and search
  // takes its path.
  TempDir nowhere;
  engine::ToolSearch search{nowhere.path(), nowhere.path().string()};
};

// -y overwrites without asking. ASSERT_TRUE leaves only this helper, not the test that called it,
// so after a failed fixture the test goes on and later expectations may fail as well.
void ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"-v", "error", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  auto run = engine::run_tool_checked(engine::ToolSearch::system(), "ffmpeg", all, false);
  ASSERT_TRUE(run.has_value()) << "ffmpeg could not make the fixture";
}

// A fixture made under a listed name, then given the name under test.
fs::path make_renamed(const TempDir& dir, const std::string& made, const std::string& name,
                      const std::vector<std::string>& inputs) {
  std::vector<std::string> arguments = inputs;
  arguments.push_back((dir / made).string());
  ffmpeg(arguments);
  // ffmpeg picks the container from the output name's extension, so it could not write to "scan"
  // or "pelicula.xyz" directly. Renaming keeps the bytes and hides the type from the extension
  // tables.
  fs::rename(dir / made, dir / name);
  return dir / name;
}

TEST(ExtensionTables, HoldTheirEntriesOnceAndShareNone) {
  EXPECT_EQ(&RAW_EXTENSIONS, &engine::raster::RAW_EXTENSIONS);  // the one table, not a copy
  const std::vector<std::vector<std::string_view>> tables = {
      {IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end()},   {RAW_EXTENSIONS.begin(), RAW_EXTENSIONS.end()},
      {AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end()},   {VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end()},
      {NON_MEDIA_EXTENSIONS.begin(), NON_MEDIA_EXTENSIONS.end()},
  };
  std::set<std::string_view> seen;
  std::size_t total = 0;
  for (const auto& table : tables) {
    for (std::string_view entry : table) {
      EXPECT_FALSE(entry.empty());
      // Extensions are lower-cased before the lookup, so an entry with a capital or a dot could
      // never match.
      for (char c : entry) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << entry;
      seen.insert(entry);
      ++total;
    }
  }
  // The sizes add up to 178. The set drops repeats, so an equal size shows that no entry occurs
  // twice, within one table or across two; a shared entry would make the outcome depend on which
  // table is asked first.
  EXPECT_EQ(total, 40u + 27u + 30u + 20u + 61u);
  EXPECT_EQ(seen.size(), total);
}

TEST(ClassifyFile, ListedExtensionsDecideWithoutOpeningTheFile) {
  // None of these files exists: a listed extension is never opened.
  TempDir dir;
  // The last piece of a name is what counts, so "foto.tar.gz" is judged as "gz". The extension is
  // reported in lower case, whatever the case in the name.
  const struct {
    const char* name;
    const char* ext;
    ClassificationOutcome outcome;
  } cases[] = {
      {"FOTO.JPG", "jpg", IMAGE},         {"Track.FLAC", "flac", AUDIO},    {"clip.MKV", "mkv", VIDEO},
      {"IMG_0001.CR2", "cr2", IMAGE},     {"scan.X3F", "x3f", IMAGE},       {"notes.txt", "txt", NOT_MEDIA},
      {"setup.exe", "exe", NOT_MEDIA},    {"photos.zip", "zip", NOT_MEDIA}, {"foto.tar.gz", "gz", NOT_MEDIA},
      {"desktop.ini", "ini", NOT_MEDIA},  {"voz.3GA", "3ga", AUDIO},        {"cinta.M2TS", "m2ts", VIDEO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_file(dir / c.name), (Classification{c.ext, c.outcome})) << c.name;
  }
}

TEST(ClassifyFile, TheExtensionFollowsThePlatformsRulesAndFullLowerCasing) {
  TempDir dir;
  // A leading dot starts a name and not an extension, so ".profile" has none, and "x." ends in an
  // empty one. Lower-casing reaches beyond ASCII, as with É to é; a byte that is not UTF-8 becomes
  // the three bytes of U+FFFD.
  const struct {
    const char* name;
    const char* ext;
  } cases[] = {
      {"figura.\xC3\x89PS", "\xC3\xA9ps"},  // ÉPS becomes éps, which no table lists
      {".profile", ""},
      {"x.", ""},
      {"sin_punto", ""},
      {"a.b.\xCE\xA3", "\xCF\x83"},  // a lone capital sigma is not word-final
      {"bad.\xFF", "\xEF\xBF\xBD"},  // not valid UTF-8: U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classification_extension(dir / c.name), c.ext) << c.name;
    // Unlisted, so the file is opened, and it is not there.
    EXPECT_EQ(classify_file(dir / c.name), (Classification{c.ext, UNREADABLE})) << c.name;
  }
}

TEST(ClassifyFile, EmptyFilesAreJudgedByExtensionFirst) {
  TempDir dir;
  // A listed extension wins even at zero bytes; the unlisted names below get as far as the size
  // check.
  EXPECT_EQ(classify_file(dir.write("a.png", "")), (Classification{"png", IMAGE}));
  EXPECT_EQ(classify_file(dir.write("c.xyz", "")), (Classification{"xyz", EMPTY}));
  EXPECT_EQ(classify_file(dir.write("vacio", "")), (Classification{"", EMPTY}));
}

TEST(ClassifyFile, UnreadableFilesAreJudgedByExtensionFirst) {
  TempDir dir;
  const fs::path listed = dir.write("b.mp3", "ID3 not really");
  const fs::path unlisted = dir.write("d.xyz", "\x89PNG\r\n\x1a\n and more");
  // The files are read without root's rights, so the folder must stay open to others; with no
  // permissions on the files themselves, it is opening them that fails. Root would read them
  // regardless, hence run_unprivileged below.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(listed, fs::perms::none);
  fs::permissions(unlisted, fs::perms::none);
  std::string skip_reason;
  auto seen = testing::run_unprivileged(
      [&] {
        auto reason = [](const Classification& c) {
          if (const auto* rejected = std::get_if<Rejected>(&c.outcome)) return std::string(rejected->reason);
          return std::string("accepted");
        };
        return reason(classify_file(listed)) + "|" + reason(classify_file(unlisted));
      },
      skip_reason);
  if (!seen) GTEST_SKIP() << skip_reason;
  EXPECT_EQ(*seen, "accepted|" + std::string(UNREADABLE_REASON));
}

TEST(ClassifyFile, RecognisedFirstBytesMakeAnImageWithoutFfprobe) {
  TempDir dir;
  NoFfprobe missing;
  // A PNG with no extension at all, then the same bytes as "scan.dat": the tables settle neither
  // name, and the empty tool search rules out ffprobe, so IMAGE has to come from the first bytes.
  const fs::path png = make_renamed(dir, "made.png", "scan", {"-f", "lavfi", "-i", "color=red:s=4x4", "-frames:v", "1"});
  fs::copy_file(png, dir / "scan.dat");
  EXPECT_EQ(classify_file(missing.search, png), (Classification{"", IMAGE}));
  EXPECT_EQ(classify_file(missing.search, dir / "scan.dat"), (Classification{"dat", IMAGE}));
  const fs::path jpeg = make_renamed(dir, "made.jpg", "foto.raro", {"-f", "lavfi", "-i", "color=red:s=8x8", "-frames:v", "1"});
  EXPECT_EQ(classify_file(missing.search, jpeg), (Classification{"raro", IMAGE}));
}

TEST(ClassifyFile, BmpFirstBytesLeaveTheDecisionToFfprobe) {
  TempDir dir;
  const fs::path bmp = make_renamed(dir, "made.bmp", "x.bin2", {"-f", "lavfi", "-i", "color=red:s=8x8", "-frames:v", "1"});
  EXPECT_EQ(classify_file(bmp), (Classification{"bin2", IMAGE}));  // bmp_pipe, one picture stream
  NoFfprobe missing;
  // The same bytes without ffprobe are rejected, which shows that a BMP's first bytes are not
  // taken as proof of an image, unlike those of PNG and JPEG above.
  EXPECT_EQ(classify_file(missing.search, bmp), (Classification{"bin2", NOT_MEDIA}));
}

TEST(ClassifyFile, FfprobesReportDecidesForUnlistedContent) {
  TempDir dir;
  const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc=s=32x32:d=0.2"};
  const std::vector<std::string> sound = {"-f", "lavfi", "-i", "sine=d=0.2"};
  auto both = picture;
  both.insert(both.end(), sound.begin(), sound.end());
  both.insert(both.end(), {"-c:v", "mpeg4", "-c:a", "aac", "-shortest"});
  auto silent = picture;
  silent.insert(silent.end(), {"-c:v", "mpeg4"});
  ffmpeg({"-f", "lavfi", "-i", "color=blue:s=16x16", "-frames:v", "1", (dir / "cover.png").string()});
  auto with_cover = sound;
  // Both inputs are mapped, the sound first and the PNG second, and attached_pic marks the picture
  // stream as cover art. Without that mark the song would count as a video.
  with_cover.insert(with_cover.end(), {"-i", (dir / "cover.png").string(), "-map", "0", "-map", "1", "-c:a",
                                       "libmp3lame", "-c:v", "copy", "-disposition:v", "attached_pic"});
  const std::vector<std::string> cover_only = {"-i", (dir / "cover.png").string(), "-map", "0", "-c:v", "mjpeg",
                                               "-disposition:v:0", "attached_pic"};

  const fs::path video = make_renamed(dir, "v.mp4", "pelicula.xyz", both);
  const fs::path mute = make_renamed(dir, "m.mp4", "mudo.xyz", silent);
  const fs::path song = make_renamed(dir, "s.mp3", "tema.xyz", with_cover);
  const fs::path art = make_renamed(dir, "c.mp4", "tapa.xyz", cover_only);
  // a.mp3 stays in the folder because the ffconcat list below names it by a relative path. It
  // serves again at the end: being listed, it is accepted even without ffprobe.
  ffmpeg({"-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "libmp3lame", (dir / "a.mp3").string()});
  const fs::path concat = dir.write("lista.xyz", "ffconcat version 1.0\nfile a.mp3\n");
  const fs::path text = dir.write("notas.xyz", "hola mundo\nesto es texto\n");

  EXPECT_EQ(classify_file(video), (Classification{"xyz", VIDEO}));
  // mov,mp4,m4a,3gp,3g2,mj2: no piece is a picture format.
  EXPECT_EQ(classify_file(mute), (Classification{"xyz", SILENT}));
  EXPECT_EQ(classify_file(song), (Classification{"xyz", AUDIO}));  // cover art is no picture stream
  EXPECT_EQ(classify_file(art), (Classification{"xyz", NOT_MEDIA}));
  EXPECT_EQ(classify_file(concat), (Classification{"xyz", NOT_MEDIA}));  // concat is refused though it has sound
  EXPECT_EQ(classify_file(text), (Classification{"xyz", NOT_MEDIA}));  // ffprobe fails

  NoFfprobe missing;
  // A real video, accepted above, is turned away when ffprobe cannot be found: a missing tool
  // gives the ordinary rejection, not an error of its own.
  EXPECT_EQ(classify_file(missing.search, video), (Classification{"xyz", NOT_MEDIA}));
  EXPECT_EQ(classify_file(missing.search, dir / "a.mp3"), (Classification{"mp3", AUDIO}));
}

// An ffconcat list without extension whose entry is a FIFO: ffprobe would
// wait on the FIFO for ever; the list's reader is refused first.
TEST(ClassifyFile, AListNamingAFifoIsSetAsideWithoutWaiting) {
  TempDir dir;
  // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
  // does here, so following either list into it would hang the test.
  ASSERT_EQ(::mkfifo((dir / "tubo.wav").c_str(), 0600), 0);
  const fs::path list = dir.write("lista", "ffconcat version 1.0\nfile tubo.wav\n");
  const fs::path playlist =
      dir.write("reproducir", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\ntubo.wav\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(classify_file(list), (Classification{"", NOT_MEDIA}));
  EXPECT_EQ(classify_file(playlist), (Classification{"", NOT_MEDIA}));
}

// ffprobe's answer as classification judges it: read into the probe record
// (a malformed answer sets the file aside), then its score, container and
// streams.
ClassificationOutcome judge(const std::string& text) {
  auto probe = engine::parse_probe(text);
  if (!probe) return Rejected{NOT_MEDIA_REASON};
  return classify_probe_report(*probe);
}

TEST(ClassifyProbeReport, ScoreContainerAndStreamsDecide) {
  const std::string audio = R"({"index":0,"codec_type":"audio"})";
  const std::string picture = R"({"index":1,"codec_type":"video"})";
  // The parts go in as raw JSON text, so a case can hold number forms that a JSON builder might
  // normalise, such as 26.0, 2.6e1 or -0.
  auto report = [](const std::string& format, const std::string& streams) {
    return "{\"format\":" + format + ",\"streams\":[" + streams + "]}";
  };
  auto scored = [](const std::string& score, const std::string& name = "\"wav\"") {
    return "{\"format_name\":" + name + ",\"probe_score\":" + score + "}";
  };
  // The score must be a JSON integer above 25: 25 fails and 26 passes, while 26.0 and 2.6e1 fail
  // although they have the same value. format_name is split at commas and each piece compared with
  // case: "mp3,data" falls because of "data", and "HLS" is not the refused "hls".
  const struct {
    const char* what;
    // Sound alone is AUDIO, sound with a picture stream is VIDEO. A video stream whose
    // attached_pic is the integer 1 is left out of the pictures, while 0, 2 or no attached_pic
    // keep it in. An attached_pic of 1.0, "1" or true gets the whole report rejected, even with a
    // sound stream beside it.
    std::string text;
    // A picture without sound is IMAGE if a piece of format_name is a picture format: a name
    // ending in "_pipe", or one such as gif, image2 or jpegxl_anim. With ",gif" the empty first
    // piece does no harm. Otherwise it is a SILENT video, as for avi or plain "pipe".
    ClassificationOutcome outcome;
  } cases[] = {
      {"score 25", report(scored("25"), audio), NOT_MEDIA},
      {"score 26", report(scored("26"), audio), AUDIO},
      {"score 26.0", report(scored("26.0"), audio), NOT_MEDIA},
      {"score 2.6e1", report(scored("2.6e1"), audio), NOT_MEDIA},
      {"score as a string", report(scored("\"100\""), audio), NOT_MEDIA},
      {"score -0", report(scored("-0"), audio), NOT_MEDIA},
      {"no score", report(R"({"format_name":"wav"})", audio), NOT_MEDIA},
      {"no format", R"({"streams":[{"index":0,"codec_type":"audio"}]})", NOT_MEDIA},
      {"hls with sound", report(scored("100", "\"hls\""), audio), NOT_MEDIA},
      {"concat with sound", report(scored("100", "\"concat\""), audio), NOT_MEDIA},
      {"tty", report(scored("100", "\"tty\""), picture), NOT_MEDIA},
      {"refused piece among others", report(scored("100", "\"mp3,data\""), audio), NOT_MEDIA},
      {"refused names are case-sensitive", report(scored("100", "\"HLS\""), audio), AUDIO},
      {"empty streams", report(scored("100"), ""), NOT_MEDIA},
      {"no streams", R"({"format":{"format_name":"wav","probe_score":100}})", NOT_MEDIA},
      {"streams not a list", R"({"format":{"format_name":"wav","probe_score":100},"streams":{}})", NOT_MEDIA},
      {"neither sound nor picture", report(scored("100"), R"({"index":0,"codec_type":"subtitle"},{"index":1,"codec_type":"data"})"),
       NOT_MEDIA},
      {"codec_type compared exactly", report(scored("100"), R"({"index":0,"codec_type":"Audio"})"), NOT_MEDIA},
      {"stream not an object", report(scored("100"), R"("audio",1,null)"), NOT_MEDIA},
      {"video with sound", report(scored("100", "\"avi\""), picture + "," + audio), VIDEO},
      {"sound with cover art", report(scored("100", "\"mp3\""),
                                      audio + R"(,{"index":1,"codec_type":"video","disposition":{"attached_pic":1}})"),
       AUDIO},
      {"cover art alone", report(scored("100", "\"mp3\""), R"({"index":1,"codec_type":"video","disposition":{"attached_pic":1}})"),
       NOT_MEDIA},
      {"attached_pic 0", report(scored("100"), audio + R"(,{"index":1,"codec_type":"video","disposition":{"attached_pic":0}})"),
       VIDEO},
      {"attached_pic 2", report(scored("100"), audio + R"(,{"index":1,"codec_type":"video","disposition":{"attached_pic":2}})"),
       VIDEO},
      {"attached_pic 1.0", report(scored("100"), audio + R"(,{"index":1,"codec_type":"video","disposition":{"attached_pic":1.0}})"),
       NOT_MEDIA},
      {"attached_pic \"1\"",
       report(scored("100"), audio + R"(,{"index":1,"codec_type":"video","disposition":{"attached_pic":"1"}})"), NOT_MEDIA},
      {"attached_pic true",
       report(scored("100"), audio + R"(,{"index":1,"codec_type":"video","disposition":{"attached_pic":true}})"), NOT_MEDIA},
      {"disposition without attached_pic", report(scored("100"), audio + R"(,{"index":1,"codec_type":"video","disposition":{}})"),
       VIDEO},
      {"bmp_pipe picture", report(scored("51", "\"bmp_pipe\""), picture), IMAGE},
      {"_pipe alone", report(scored("51", "\"_pipe\""), picture), IMAGE},
      {"pipe without underscore", report(scored("51", "\"pipe\""), picture), SILENT},
      {"avi picture", report(scored("100", "\"avi\""), picture), SILENT},
      {"gif after an empty piece", report(scored("100", "\",gif\""), picture), IMAGE},
      {"image2", report(scored("100", "\"image2\""), picture), IMAGE},
      {"jpegxl_anim", report(scored("100", "\"jpegxl_anim\""), picture), IMAGE},
      {"mp4 family", report(scored("100", "\"mov,mp4,m4a,3gp,3g2,mj2\""), picture), SILENT},
      {"format_name not a string", report(scored("100", "7"), picture), NOT_MEDIA},
      {"stream without its index", report(scored("100"), R"({"codec_type":"audio"})"), NOT_MEDIA},
      {"report not an object", "[1,2]", NOT_MEDIA},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.text), c.outcome) << c.what;
}

}  // namespace
}  // namespace velmarind::commands
