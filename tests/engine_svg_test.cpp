/*
 * Draws small SVG documents with rasterise_svg and checks size, pixels, notes and error kinds.
 * Helpers build the documents, write them to a temporary folder and read single samples back from
 * the decoded image. Parameterised suites cover sizes, corrupt input, font families, alpha values
 * and conversion targets, and the later tests run the same drawing through decode_image and
 * convert_job. Other tests start threads to show that the font database is shared and that
 * parallel drawings match, and one limits a child process's memory to force a failed canvas.
 */
#include "engine/raster/svg_rasteriser.hpp"
#include "engine/target_format.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/convert_job.hpp"
#include "engine/raster/svg_raw.hpp"
#include "support/temp_dir.hpp"

// fontconfig makes its font patterns once per process (the configuration,
// and pango's matches through it) and keeps them where the leak checker
// cannot see them; drawing more text does not add to them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace velmarind::engine::raster {
namespace {

using testing::TempDir;

std::string note_for(std::uint32_t width, std::uint32_t height) {
  return fmt::format(SVG_RASTER_NOTE, width, height);
}

// Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own wrapper.
// The buffer is sized from deflateBound, so one deflate call with Z_FINISH must reach
// Z_STREAM_END; total_out then gives the length to keep.
std::vector<std::uint8_t> gzip(std::string_view text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&stream, text.size()) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The RGBA sample of pixel (x, y).
std::array<std::uint8_t, 4> pixel(const DecodedImage& decoded, std::uint32_t x, std::uint32_t y) {
  const auto& s = decoded.image.samples8();
  // Rows follow each other without padding, four bytes per pixel. At width 2048, pixel (10, 10)
  // starts at (10 * 2048 + 10) * 4 = 81960. The widening comes before the multiplication so that
  // it cannot wrap at 32 bits. Coordinates are not checked, so callers must stay inside the image.
  const std::size_t at = (static_cast<std::size_t>(y) * decoded.image.width + x) * 4;
  return {s[at], s[at + 1], s[at + 2], s[at + 3]};
}

// A document of the given size, filled edge to edge with opaque blue.
std::string filled_document(std::string_view width, std::string_view height) {
  // Sizes are passed as text so that cases can use units, fractions or zero. The percentages make
  // the rectangle follow whatever size is given.
  return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}">)"
                     R"(<rect width="100%" height="100%" fill="#0000ff"/></svg>)",
                     width, height);
}

struct SizeCase {
  std::string width;
  std::string height;
  std::uint32_t drawn_width;
  std::uint32_t drawn_height;
};

// The leading :: is needed for gtest: inside velmarind, plain testing names the project's own
// helper namespace.
class SvgSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SvgSize, IsDrawnAtTheScaledSizeEdgeToEdge) {
  const SizeCase& c = GetParam();
  TempDir dir;
  const auto decoded = rasterise_svg(dir.write("picture.svg", filled_document(c.width, c.height)));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, c.drawn_width);
  EXPECT_EQ(decoded->image.height, c.drawn_height);
  EXPECT_EQ(decoded->image.layout, PixelLayout::RGBA8);
  EXPECT_EQ(decoded->image.samples8().size(), std::size_t{c.drawn_width} * c.drawn_height * 4);
  // Comparing the whole vector also proves that no second note was added.
  EXPECT_EQ(decoded->notes, std::vector<std::string>{note_for(c.drawn_width, c.drawn_height)});
  EXPECT_FALSE(decoded->icc_profile.has_value());
  EXPECT_FALSE(decoded->exif.has_value());
  // The scale reaches the far corner: the document fills the whole canvas.
  const std::array<std::uint8_t, 4> blue = {0, 0, 255, 255};
  EXPECT_EQ(pixel(*decoded, 0, 0), blue);
  EXPECT_EQ(pixel(*decoded, c.drawn_width - 1, c.drawn_height - 1), blue);
}

// The longer side is brought into the range 2048 to 8192 and the other side follows in proportion.
// 100 × 50 grows by 20.48 to 2048 × 1024, 10000 × 5000 shrinks by 0.8192 to 8192 × 4096, and 3000
// × 1000 is already in range. For 50 × 4000 the width stays at 50 because 4000 needs no scaling.
INSTANTIATE_TEST_SUITE_P(Sizes, SvgSize,
                         ::testing::Values(SizeCase{"100", "50", 2048, 1024},        // scaled up
                                           SizeCase{"3000", "1000", 3000, 1000},     // kept
                                           SizeCase{"10000", "5000", 8192, 4096},    // scaled down
                                           SizeCase{"0.3", "0.2", 2048, 1365},       // 1365.33 rounds down
                                           SizeCase{"50", "4000", 50, 4000},         // the longer side decides
                                           SizeCase{"1in", "0.5in", 2048, 1024},     // 96 × 48 px
                                           SizeCase{"2048", "1", 2048, 1}));

// With neither width nor height given, 40 × 30 is scaled by 51.2, which gives 2048 × 1536.
TEST(SvgSize, MissingSizeComesFromTheViewBox) {
  TempDir dir;
  const auto decoded = rasterise_svg(dir.write(
      "box.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 30"><rect width="40" height="30"/></svg>)"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, 2048U);
  EXPECT_EQ(decoded->image.height, 1536U);
}

// The percentage is taken of the viewBox width, so the document is 200 × 100 and draws at 2:1.
// Ignoring the 50% would give 400 × 100 and a height of 512.
TEST(SvgSize, HalfWidthOfTheViewBox) {
  TempDir dir;
  const auto decoded = rasterise_svg(dir.write(
      "half.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="50%" viewBox="0 0 400 100"></svg>)"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, 2048U);
  EXPECT_EQ(decoded->image.height, 1024U);
}

// The name becomes part of the gtest test name, so it must be unique in the list and hold only
// letters, digits or underscores.
struct BadCase {
  std::string name;
  std::string bytes;
};

class SvgCorrupt : public ::testing::TestWithParam<BadCase> {};

TEST_P(SvgCorrupt, FailsAsCorrupt) {
  TempDir dir;
  const auto decoded = rasterise_svg(dir.write("bad.svg", GetParam().bytes));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), ConversionError::Kind::Corrupt);
}

// The PNG and gzip cases pass explicit lengths, 16 and 24, because their bytes contain zeros that
// would otherwise end the string early. In NotUtf8 the lone byte e9 is valid in the declared
// ISO-8859-1 but not in UTF-8, so the declaration does not rescue the document.
INSTANTIATE_TEST_SUITE_P(
    Documents, SvgCorrupt,
    ::testing::Values(
        BadCase{"ZeroWidth", filled_document("0", "50")},
        BadCase{"ZeroHeight", filled_document("100", "0")},
        BadCase{"ZeroViewBox", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 0 10"/>)"},
        BadCase{"PngBytes", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
        BadCase{"NotUtf8", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                           "<title>caf\xe9</title></svg>"},
        BadCase{"NotWellFormed", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"},
        BadCase{"NotSvg", "<html><body>hola</body></html>"},
        BadCase{"Empty", ""},
        BadCase{"GzipThatDoesNotInflate", std::string("\x1f\x8b\x08\x00garbage, not deflate", 24)}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(SvgFile, MissingFileIsIo) {
  TempDir dir;
  const auto decoded = rasterise_svg(dir / "gone.svg");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), ConversionError::Kind::Io);
}

TEST(SvgFile, GzipCompressedIsDrawnLikeThePlainOne) {
  TempDir dir;
  const std::string document =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="32">)"
      R"(<rect width="32" height="32" fill="#ff0000"/><circle cx="48" cy="16" r="10" fill="#00ff00"/></svg>)";
  const auto plain = rasterise_svg(dir.write("plain.svg", document));
  const auto compressed = rasterise_svg(dir.write("packed.svgz", gzip(document)));
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(compressed.has_value());
  EXPECT_EQ(compressed->image, plain->image);
  EXPECT_EQ(compressed->notes, plain->notes);
}

TEST(SvgFile, TruncatedGzipIsCorrupt) {
  TempDir dir;
  auto packed = gzip(filled_document("10", "10"));
  // Cutting the stream in half removes at least the gzip trailer, so inflating can never reach a
  // proper end.
  packed.resize(packed.size() / 2);
  const auto decoded = rasterise_svg(dir.write("cut.svgz", packed));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), ConversionError::Kind::Corrupt);
}

// With too little memory for its 8192 × 4096 canvas, the drawing fails as
// too large. The sanitizers reserve far more address space than any limit
// leaves room for, so the case runs only in a plain build.
#if !defined(__SANITIZE_ADDRESS__)
// The address space the process holds now, in bytes.
std::uint64_t address_space_in_use() {
  // The first field of statm is the total virtual size, counted in pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Exits with 0 when the drawing fails as too large.
[[noreturn]] void draw_with_little_memory(const std::filesystem::path& path) {
  // Leaves 64 MiB above what is already mapped, while the canvas alone needs 8192 * 4096 * 4
  // bytes, or 128 MiB. Measuring first matters because RLIMIT_AS counts the existing mappings too.
  const rlimit limit{address_space_in_use() + (64U << 20), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const auto decoded = rasterise_svg(path);
  // Exit code 1 means the drawing succeeded or failed with another error, and 2 means the limit
  // could not be set, so a setup problem is not taken for the expected failure.
  std::_Exit(!decoded && decoded.error() == ConversionError::failed(SVG_TOO_LARGE_TEXT) ? 0 : 1);
}

TEST(SvgFile, ACanvasThatCannotBeMadeFailsAsTooLarge) {
  // The threadsafe style runs the test binary afresh for the child, so threads and memory left by
  // earlier tests do not affect it. The limit is set in that child and never reaches this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const auto path = dir.write("wide.svg", filled_document("10000", "5000"));
  EXPECT_EXIT(draw_with_little_memory(path), ::testing::ExitedWithCode(0), "");
}
#endif

// How many pixels inside the box have any coverage.
std::size_t covered_pixels(const DecodedImage& decoded, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                           std::uint32_t y1) {
  // The box is half-open: x1 and y1 themselves are not counted. Index 3 is the alpha sample, so
  // black text counts as covered.
  std::size_t count = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) count += pixel(decoded, x, y)[3] != 0 ? 1 : 0;
  }
  return count;
}

class SvgText : public ::testing::TestWithParam<std::string> {};

// The text stands in the left half; the right half stays empty.
TEST_P(SvgText, IsDrawnWithAnInstalledFont) {
  TempDir dir;
  const auto decoded = rasterise_svg(dir.write(
      "text.svg", fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="50">)"
                              R"(<text x="4" y="36" font-family="{}" font-size="32" fill="#000">Hola</text></svg>)",
                              GetParam())));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->image.width, 2048U);
  // The 200 × 50 document is scaled by 10.24 to 2048 × 512, so this box is its left half. The
  // strip from 1024 to 1300 is left unchecked, which gives wider fonts some room.
  const std::size_t text_pixels = covered_pixels(*decoded, 0, 0, 1024, 512);
  EXPECT_GT(text_pixels, 20'000U);
  EXPECT_EQ(covered_pixels(*decoded, 1300, 0, 2048, 512), 0U);
}

INSTANTIATE_TEST_SUITE_P(Families, SvgText, ::testing::Values("serif", "sans-serif", "monospace", "DejaVu Sans"),
                         [](const auto& test_info) {
                           std::string name;
                           // gtest names cannot hold hyphens or spaces, so "DejaVu Sans" becomes
                           // DejaVu_Sans. The cast is needed because isalnum is undefined for
                           // negative char values.
                           for (const char ch : test_info.param) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(SharedFontDatabase, IsOneDatabaseWithTheInstalledFaces) {
  std::vector<std::thread> threads;
  // All slots exist before the first thread starts, so the captured references stay valid. Each
  // thread fills only its own slot, and the joins come before any slot is read.
  std::vector<std::optional<SharedFontDatabase>> seen(8);
  for (auto& slot : seen) threads.emplace_back([&slot] { slot.emplace(shared_font_database()); });
  for (auto& thread : threads) thread.join();
  const SharedFontDatabase first = shared_font_database();
  EXPECT_GT(first.face_count(), 0U);
  for (const auto& database : seen) EXPECT_TRUE(database->same_database(first));
}

TEST(SvgText, ConcurrentDrawingsAgree) {
  TempDir dir;
  const auto path = dir.write(
      "words.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="60">)"
                   R"(<text x="2" y="40" font-family="sans-serif" font-size="30">Velmarind ñandú</text></svg>)");
  // Drawn alone before the threads start, this gives the parallel results a fixed image to match.
  const auto reference = rasterise_svg(path);
  ASSERT_TRUE(reference.has_value());
  std::vector<std::optional<std::expected<DecodedImage, ConversionError>>> results(6);
  std::vector<std::thread> threads;
  for (auto& slot : results) threads.emplace_back([&slot, &path] { slot.emplace(rasterise_svg(path)); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->image, reference->image);
  }
}

struct AlphaCase {
  std::uint8_t alpha;
  std::uint8_t premultiplied;
  std::uint8_t straight;
};

class StraightAlpha : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(StraightAlpha, MatchesTheExactArithmetic) {
  const AlphaCase& c = GetParam();
  // The function takes the sample first and alpha second, the reverse of the field order in
  // AlphaCase.
  EXPECT_EQ(straight_alpha_sample(c.premultiplied, c.alpha), c.straight);
}

INSTANTIATE_TEST_SUITE_P(Samples, StraightAlpha,
                         ::testing::Values(AlphaCase{128, 64, 128}, AlphaCase{7, 3, 109}, AlphaCase{10, 10, 255},
                                           AlphaCase{0, 0, 0}, AlphaCase{128, 128, 255}, AlphaCase{255, 200, 200},
                                           AlphaCase{1, 1, 255}, AlphaCase{0, 5, 255}));

TEST(SvgAlpha, HalfTransparentRedComesOutStraight) {
  TempDir dir;
  // 128 / 255 opacity: cairo stores R = A = 128.
  const auto decoded = rasterise_svg(dir.write(
      "alpha.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="2048" height="1024">)"
                   R"(<rect width="1024" height="1024" fill="#ff0000" fill-opacity="0.50196"/></svg>)"));
  ASSERT_TRUE(decoded.has_value());
  // The document is already 2048 wide, so its units are pixels and the rectangle ends at x = 1024.
  // Red returns to 128 * 255 / 128 = 255, while alpha stays at 128.
  EXPECT_EQ(pixel(*decoded, 10, 10), (std::array<std::uint8_t, 4>{255, 0, 0, 128}));
  EXPECT_EQ(pixel(*decoded, 2000, 10), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(SvgDecode, GoesThroughDecodeImageUnturned) {
  TempDir dir;
  const auto decoded = decode_image(dir.write("d.svg", filled_document("300", "100")), SourceKind::Svg, true);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, 2048U);
  // 100 * 2048 / 300 is 682.67, which rounds up here, whereas 1365.33 in the size cases rounds
  // down.
  EXPECT_EQ(decoded->image.height, 683U);
  EXPECT_EQ(decoded->notes, std::vector<std::string>{note_for(2048, 683)});
}

class SvgJob : public ::testing::TestWithParam<std::string> {};

TEST_P(SvgJob, ConvertsToTheTarget) {
  TempDir source_dir;
  // A separate output folder lets the listing below prove that exactly one file was written.
  TempDir output_dir;
  JobSpec job;
  job.item.path = source_dir.write("logo.svg",
                                    R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="32">)"
                                    R"(<circle cx="16" cy="16" r="12" fill="#c03030" fill-opacity="0.5"/></svg>)");
  job.item.name = "logo.svg";
  job.item.ext = "svg";
  job.targetFormat = engine::find_target_format(GetParam());
  const auto outcome = convert_job(job, output_dir.path(), ConflictPolicy::Rename);
  ASSERT_TRUE(outcome.has_value());
  const auto* converted = std::get_if<Converted>(&*outcome);
  ASSERT_NE(converted, nullptr);
  EXPECT_TRUE(converted->reencoded);
  ASSERT_FALSE(converted->notes.empty());
  // Only the first note is compared, so a target may add notes of its own after it.
  EXPECT_EQ(converted->notes.front(), note_for(2048, 1024));
  // The jpeg target writes the extension jpg; png uses its own name.
  const std::string output = GetParam() == "jpeg" ? "logo.jpg" : "logo." + GetParam();
  EXPECT_EQ(testing::list_names(output_dir.path()), std::vector<std::string>{output});
  const auto bytes = testing::read_bytes(output_dir / output);
  ASSERT_GT(bytes.size(), 4U);
  if (GetParam() == "png") {
    EXPECT_EQ(bytes[1], 'P');
  } else {
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, SvgJob, ::testing::Values("png", "jpeg"));

}  // namespace
}  // namespace velmarind::engine::raster
