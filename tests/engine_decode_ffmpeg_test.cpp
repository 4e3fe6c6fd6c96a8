/*
 * Checks the ffmpeg decoder from its small helpers up to whole decodes. The helper tests fix the
 * pixel format choice, the byte pairing, the sRGB curve and the argument list as plain values. The
 * next tests run the real tools on pictures made in a temporary folder and compare the result with
 * raw samples fetched through the same argument list. The last ones put shell scripts in place of
 * ffprobe and ffmpeg, so that the report and the frame bytes can be set freely. A decode goes from
 * the probe report to the pixel format, then to ffmpeg's raw bytes, whose count must fit the
 * reported size.
 */
#include "engine/universal/decode_with_ffmpeg.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/raster/decode_image.hpp"
#include "engine/universal/probe_file.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine::universal {
namespace {

using raster::PixelLayout;
using raster::SourceKind;
using raster::WorkingImage;
using testing::TempDir;

TEST(ChoosePixelFormat, NamesGiveAlphaDepthAndHdr) {
  struct Case {
    std::string_view name;
    std::string_view output;
    // True for the float formats alone: these hold linear light and need the sRGB curve after
    // decoding.
    bool hdr;
  };
  // The output has 16 bits per channel when the name tells of more than 8, and is then
  // little-endian even for a big-endian source: gray16be gives rgb48le. Digits alone don't decide
  // it, since rgb565le stays at rgb24. A palette counts as having alpha. The last rows hold names
  // too short for a full format: an empty one falls back to rgb24, and a bare "le" still counts as
  // 16-bit.
  const Case cases[] = {
      {"yuv420p", "rgb24", false},       {"yuv420p10le", "rgb48le", false}, {"yuva420p", "rgba", false},
      {"yuva444p10le", "rgba64le", false}, {"rgb565le", "rgb24", false},    {"bgr555be", "rgb24", false},
      {"pal8", "rgba", false},           {"ya8", "rgba", false},            {"gray16be", "rgb48le", false},
      {"rgba64be", "rgba64le", false},   {"gbrp", "rgb24", false},          {"gbrap", "rgba", false},
      {"gbrpf32le", "rgb48le", true},    {"gbrapf32le", "rgba64le", true},  {"", "rgb24", false},
      {"le", "rgb48le", false},          {"e", "rgb24", false},             {"grayf16le", "rgb48le", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const FfmpegPixelChoice choice = choose_pixel_format(c.name);
    EXPECT_EQ(choice.output_format(), c.output);
    EXPECT_EQ(choice.hdr, c.hdr);
  }
}

TEST(BytesToU16Samples, LittleEndianPairsAndAnOddByteDropped) {
  // The low byte comes first: 0x01, 0x02 make 0x0201. The final 0x34 has no partner and yields no
  // sample.
  const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0xFF, 0xFF, 0x34};
  EXPECT_EQ(bytes_to_u16_samples(bytes), (std::vector<std::uint16_t>{0x0201, 0xFFFF}));
  EXPECT_TRUE(bytes_to_u16_samples({}).empty());
}

TEST(SrgbEncodeSample, FollowsTheCurve) {
  EXPECT_EQ(srgb_encode_sample(0), 0);
  // Near black the curve is a straight line of slope 12.92, so 1 becomes 12.92 and must be rounded
  // to 13, not cut to 12.
  EXPECT_EQ(srgb_encode_sample(1), 13);
  EXPECT_EQ(srgb_encode_sample(65535), 65535);
  EXPECT_EQ(srgb_encode_sample(32768), 48192);  // 0.5 linear is about 0.7354 encoded
}

TEST(FfmpegDecodeArguments, FirstFrameOfTheFirstVideoStreamAsRawVideo) {
  // Order matters to ffmpeg: options before -i act on the input, those after it on the output. The
  // whitelist limits what the input may open to local files and pipes, and -noautorotate keeps the
  // pixels as stored. The path stays one argument despite its space.
  const std::vector<std::string> expected = {"-nostdin", "-v",   "error", "-protocol_whitelist", "file,pipe",
                                             "-noautorotate", "-i", "/a/b c.png", "-map", "0:v:0",
                                             "-frames:v", "1", "-pix_fmt", "rgba64le", "-c:v",
                                             "rawvideo", "-f", "rawvideo", "pipe:1"};
  EXPECT_EQ(ffmpeg_decode_arguments("/a/b c.png", "rgba64le", "png_pipe"), expected);
  // The image-sequence reader takes the path as one file, never as a pattern.
  std::vector<std::string> single = expected;
  // Position 6 is that of "-i". The pattern option belongs to the input, so it has to come before
  // it.
  single.insert(single.begin() + 6, {"-pattern_type", "none"});
  EXPECT_EQ(ffmpeg_decode_arguments("/a/b c.png", "rgba64le", "image2"), single);
}

// ffmpeg run the same way as the decoder, for the expected raw samples.
std::string raw_frame(const std::filesystem::path& path, std::string_view format) {
  const auto output = run_tool("ffmpeg", ffmpeg_decode_arguments(path, format, ""));
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  // The exit code isn't looked at here: a failed run gives too few bytes, and the caller's
  // comparison then fails.
  EXPECT_TRUE(output.has_value());
  return output ? output->standard_output : std::string();
}

TEST(DecodeWithFfmpeg, EightAndSixteenBitPicturesWithAndWithoutAlpha) {
  struct Case {
    const char* name;
    const char* pix_fmt;  // what the fixture is stored as
    const char* file;
    PixelLayout layout;
    // Has to agree with the layout in channels and depth, and be little-endian at 16 bits, because
    // bytes_to_u16_samples reads the low byte first.
    const char* raw_format;
  };
  // The 16-bit fixtures are stored big-endian, so samples passed on without a byte swap would not
  // match.
  const Case cases[] = {
      {"8-bit PPM", "rgb24", "p.ppm", PixelLayout::RGB8, "rgb24"},
      {"16-bit PPM", "rgb48be", "p16.ppm", PixelLayout::RGB16, "rgb48le"},
      {"PAM with alpha", "rgba", "a.pam", PixelLayout::RGBA8, "rgba"},
      {"16-bit PAM with alpha", "rgba64be", "a16.pam", PixelLayout::RGBA16, "rgba64le"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.file;
    const auto made = run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=6x4", "-frames:v", "1",
                                          "-pix_fmt", c.pix_fmt, path.string()});
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(made->exit_code, 0u) << made->standard_error;
    const auto decoded = decode_with_ffmpeg(path);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->image.width, 6u);
    EXPECT_EQ(decoded->image.height, 4u);
    // An ASSERT, since the layout decides below whether the 8-bit or the 16-bit samples are read.
    ASSERT_EQ(decoded->image.layout, c.layout);
    const std::string raw = raw_frame(path, c.raw_format);
    if (raster::is_16_bit(c.layout)) {
      EXPECT_EQ(decoded->image.samples16(),
                bytes_to_u16_samples(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())));
    } else {
      EXPECT_EQ(decoded->image.samples8(), std::vector<std::uint8_t>(raw.begin(), raw.end()));
    }
    EXPECT_TRUE(decoded->notes.empty());
    EXPECT_FALSE(decoded->icc_profile);
    EXPECT_FALSE(decoded->exif);
  }
}

// An OpenEXR picture is float: linear light brought to the sRGB curve, with
// the note, and an unknown kind goes straight to ffmpeg.
TEST(DecodeWithFfmpeg, FloatSourceGetsTheCurveAndTheHdrNote) {
  TempDir dir;
  const auto path = dir / "f.exr";
  const auto made = run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=8x4", "-frames:v", "1",
                                        "-pix_fmt", "gbrpf32le", "-c:v", "exr", path.string()});
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->exit_code, 0u) << made->standard_error;

  const auto decoded = raster::decode_image(path, SourceKind::Unknown, false);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->image.layout, PixelLayout::RGB16);
  // This is ffmpeg's own 16-bit conversion, still linear. The curve is applied to it below, sample
  // by sample, to get the expected picture.
  const std::string raw = raw_frame(path, "rgb48le");
  std::vector<std::uint16_t> expected =
      bytes_to_u16_samples(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  // Guards against an empty proof: 0 and 65535 map to themselves, so a picture made of those two
  // values would match even if the decoder left the curve out.
  bool some_change = false;
  for (auto& s : expected) {
    const std::uint16_t encoded = srgb_encode_sample(s);
    some_change = some_change || encoded != s;
    s = encoded;
  }
  EXPECT_TRUE(some_change);
  EXPECT_EQ(decoded->image.samples16(), expected);
  EXPECT_EQ(decoded->notes, std::vector<std::string>{HDR_NOTE});
}

TEST(DecodeWithFfmpeg, FileWithOnlyAudioIsUnsupported) {
  TempDir dir;
  const auto path = dir / "a.wav";
  const auto made =
      run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "anullsrc=d=0.1", path.string()});
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->exit_code, 0u);
  EXPECT_EQ(decode_with_ffmpeg(path).error(), ConversionError::unsupported());
}

// ffmpeg's image-sequence reader would take "x%d.ppm" as the pattern that
// x1.ppm matches; the decoder reads exactly the file it was given.
TEST(DecodeWithFfmpeg, ANameLikeAPatternIsThatOneFile) {
  TempDir dir;
  auto make = [&](const char* colour, const char* size, const std::string& name) {
    // With -update 1 ffmpeg takes the output name literally, so a file really called "x%d.ppm" is
    // created.
    const auto made = run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=" + size,
                                          "-frames:v", "1", "-f", "image2", "-update", "1", (dir / name).string()});
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(made->exit_code, 0u) << made->standard_error;
  };
  // Both pictures have 16 pixels and so 48 bytes as rgb24. If the probe read one file and ffmpeg
  // the other, the byte count would still fit, and only the colour would tell them apart.
  make("blue", "8x2", "x%d.ppm");
  make("red", "4x4", "x1.ppm");
  // Probed separately because the picture's size comes from the probe report: ffprobe must take
  // the name literally too.
  const auto probed = probe_file(dir / "x%d.ppm");
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(probed->streams.at(0).width, 8u);
  const auto decoded = decode_with_ffmpeg(dir / "x%d.ppm");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, 8u);
  EXPECT_EQ(decoded->image.height, 2u);
  const auto& samples = decoded->image.samples8();
  ASSERT_EQ(samples.size(), 8u * 2 * 3);
  // The limits leave some room for rounding in colour conversion.
  EXPECT_LT(samples[0], 16);  // blue, not x1.ppm's red
  EXPECT_GT(samples[2], 240);
}

// A playlist saved under a picture's name, whose segment is another file.
TEST(DecodeWithFfmpeg, APlaylistIsRefusedWhateverItsName) {
  TempDir dir;
  // The segment is a real video that ffmpeg can decode, so the refusal has to come from the
  // playlist and not from an unreadable segment.
  const auto secret = dir / "secreto.ts";
  const auto made = run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=8x8:d=1", "-c:v", "mpeg2video",
                                        "-f", "mpegts", secret.string()});
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->exit_code, 0u) << made->standard_error;
  const auto list = dir.write("foto.png", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n" + secret.string() +
                                              "\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(decode_with_ffmpeg(list).error(), ConversionError::unsupported());
  // The general entry point must report the same kind, not replace it with another.
  EXPECT_EQ(raster::decode_image(list, SourceKind::Unknown, false).error(), ConversionError::unsupported());
}

TEST(DecodeWithFfmpeg, MissingSourceIsMissing) {
  TempDir dir;
  EXPECT_EQ(decode_with_ffmpeg(dir / "gone.exr").error(), ConversionError::missing());
}

// Stand-ins for ffprobe and ffmpeg: what real programs cannot be made to
// say. ffprobe prints a fixed report; ffmpeg leaves a mark and writes a
// given number of bytes.
class FakeTools {
 public:
  // The report goes through a file and cat, so its JSON quotes need no escaping in the shell
  // script.
  FakeTools(const std::string& report, std::size_t bytes) {
    dir_.write("report.json", report);
    script("ffprobe", "cat '" + (dir_ / "report.json").string() + "'\n");
    // The mark is set before any output, so it shows that ffmpeg was started whatever happens to
    // its bytes. These are all zero: the cases depend on their number, not their content.
    script("ffmpeg", "touch '" + (dir_ / "ffmpeg-ran").string() + "'\nhead -c " + std::to_string(bytes) +
                         " /dev/zero\n");
  }
  ToolSearch search() const { return ToolSearch{dir_.path(), ""}; }
  // Tells a refusal based on the report alone from one made after ffmpeg has run.
  bool ffmpeg_ran() const { return std::filesystem::exists(dir_ / "ffmpeg-ran"); }

 private:
  // The file must be made executable, or it could not be started as a tool.
  void script(const char* name, const std::string& body) {
    const auto path = dir_.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // Each instance has its own folder, so a mark from one case can't be seen in the next.
  TempDir dir_;
};

// An audio stream comes first, so the decoder has to pick the video stream by type and not take
// index 0. The fields follow a comma and must therefore be at least one JSON member, without a
// trailing comma.
std::string video(const std::string& fields) {
  return R"({"streams":[{"index":0,"codec_type":"audio"},{"index":1,"codec_type":"video",)" + fields + "}]}";
}

TEST(DecodeWithFfmpeg, ReportRulesAndTheSizeCheck) {
  struct Case {
    const char* name;
    std::string report;
    // A decode succeeds when this equals width × height × bytes per pixel: 2 × 2 × 3 = 12 for
    // rgb24, which is also used when pix_fmt is absent, and 1 × 2 × 8 = 16 for rgba64le.
    std::size_t bytes;  // what the stand-in ffmpeg writes
    std::optional<ConversionError> error;
    bool ffmpeg_runs;
  };
  const ConversionError too_large = ConversionError::failed("la imagen es demasiado grande");
  // The size limit is inclusive: 32768 × 32768 × 4 is exactly 2^32 bytes, so ffmpeg is started and
  // its 16 bytes are then found too few. One more row adds 131072 bytes and is refused before
  // ffmpeg starts. Sizes that are absent, negative, fractional or text count as corrupt, while a
  // lack of video or a playlist format counts as unsupported.
  const std::vector<Case> cases = {
      {"no streams", R"({"format":{}})", 0, ConversionError::unsupported(), false},
      {"empty streams", R"({"streams":[]})", 0, ConversionError::unsupported(), false},
      {"only audio", R"({"streams":[{"index":0,"codec_type":"audio"}]})", 0, ConversionError::unsupported(), false},
      {"no width", video(R"("height":2)"), 0, ConversionError::corrupt(), false},
      {"height as text", video(R"("width":2,"height":"2")"), 0, ConversionError::corrupt(), false},
      {"negative width", video(R"("width":-2,"height":2)"), 0, ConversionError::corrupt(), false},
      {"fractional height", video(R"("width":2,"height":1.5)"), 0, ConversionError::corrupt(), false},
      {"exactly 2^32 bytes is accepted", video(R"("width":32768,"height":32768,"pix_fmt":"rgba")"), 16,
       ConversionError::corrupt(), true},
      {"one row more is refused", video(R"("width":32768,"height":32769,"pix_fmt":"rgba")"), 16, too_large, false},
      {"one byte short", video(R"("width":2,"height":2,"pix_fmt":"yuv420p")"), 11, ConversionError::corrupt(), true},
      {"one byte over", video(R"("width":2,"height":2)"), 13, ConversionError::corrupt(), true},
      {"exact", video(R"("width":2,"height":2)"), 12, std::nullopt, true},
      {"a playlist, whatever its streams",
       R"({"format":{"format_name":"hls"},"streams":[{"index":0,"codec_type":"video","width":2,"height":2}]})", 12,
       ConversionError::unsupported(), false},
      {"a concat list among other names",
       R"({"format":{"format_name":"x,concat"},"streams":[{"index":0,"codec_type":"video","width":2,"height":2}]})", 12,
       ConversionError::unsupported(), false},
      {"not a probe record (a stream without its index)", R"({"streams":[{"codec_type":"video","width":2,"height":2}]})",
       12, ConversionError::corrupt(), false},
      {"exact, 16-bit with alpha", video(R"("width":1,"height":2,"pix_fmt":"yuva444p12le")"), 16, std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeTools tools(c.report, c.bytes);
    // The path need not exist, as the scripts ignore their arguments.
    const auto decoded = decode_with_ffmpeg(tools.search(), "/any/source.xyz");
    if (c.error) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), *c.error);
    } else {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_TRUE(decoded->notes.empty());
    }
    EXPECT_EQ(tools.ffmpeg_ran(), c.ffmpeg_runs);
  }
}

TEST(DecodeWithFfmpeg, SixteenBitFloatWithAlphaLeavesAlphaAlone) {
  // Two pixels of (1, 32768, 65535, 32768) as rgba64le.
  TempDir dir;
  const std::string report = video(R"("width":2,"height":1,"pix_fmt":"gbrapf32le")");
  dir.write("report.json", report);
  // The length is given because the data holds zero bytes: without it the string would end after
  // the first \x01. Two pixels of four 16-bit channels make 16 bytes, and \x00\x80 reads as
  // 0x8000, or 32768.
  const auto frame = dir.write("frame.raw", std::string("\x01\x00\x00\x80\xff\xff\x00\x80"
                                                        "\x01\x00\x00\x80\xff\xff\x00\x80",
                                                        16));
  const auto ffprobe = dir.write("ffprobe", "#!/bin/sh\ncat '" + (dir / "report.json").string() + "'\n");
  const auto ffmpeg = dir.write("ffmpeg", "#!/bin/sh\ncat '" + frame.string() + "'\n");
  ::chmod(ffprobe.c_str(), 0755);
  ::chmod(ffmpeg.c_str(), 0755);
  const auto decoded = decode_with_ffmpeg(ToolSearch{dir.path(), ""}, "/any/source.exr");
  ASSERT_TRUE(decoded.has_value());
  const std::uint16_t half = srgb_encode_sample(32768);
  // The same 32768 appears as green and as alpha: green follows the curve to 48192, alpha stays,
  // because it is coverage and not light.
  EXPECT_EQ(decoded->image, (WorkingImage{2, 1, PixelLayout::RGBA16,
                                          std::vector<std::uint16_t>{13, half, 65535, 32768, 13, half, 65535, 32768}}));
  EXPECT_EQ(decoded->notes, std::vector<std::string>{HDR_NOTE});
}

}  // namespace
}  // namespace velmarind::engine::universal
