/*
 * Checks encode_png from two sides. read_png has libpng decode a file, which shows that size,
 * colour type and samples come back unchanged. zlib_stream walks the chunks by hand, and
 * zlib_level_class and row_filters look into its result for the compression level and the filter
 * types, which decoded pixels cannot show. The remaining tests cover very long sides and the error
 * for an empty picture.
 */
#include "engine/raster/encode_png.hpp"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <set>
#include <string>

#include <png.h>
#include <zlib.h>

namespace velmarind::engine::raster {
namespace {

// What libpng's reader sees, rows exactly as stored (16-bit samples in the
// file's big-endian order).
struct PngContents {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int color_type = 0;
  std::vector<std::uint8_t> raw;  // rows joined
};

struct Reading {
  // Borrowed, so the file has to outlive the read.
  const std::vector<std::uint8_t>* file;
  std::size_t position = 0;
};

PngContents read_png(const std::vector<std::uint8_t>& file) {
  PngContents out;
  // With no error callbacks given, libpng's default handler prints the message and jumps to
  // png_jmpbuf, which is why the setjmp below must come before any reading.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng's reader, like its writer, stops at a million pixels unless told.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  Reading reading{&file};
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    ADD_FAILURE() << "libpng could not read the file";
    return {};
  }
  png_set_read_fn(png, &reading, [](png_structp p, png_bytep data, png_size_t length) {
    auto* r = static_cast<Reading*>(png_get_io_ptr(p));
    // png_error does not return, so a truncated file never reaches the memcpy.
    if (r->position + length > r->file->size()) png_error(p, "short");
    std::memcpy(data, r->file->data() + r->position, length);
    r->position += length;
  });
  // The identity transform leaves 16-bit samples unswapped, which is what lets the tests compare
  // raw with big-endian bytes.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  out.color_type = png_get_color_type(png, info);
  png_bytepp rows = png_get_rows(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  // The rows belong to info, so they are copied before png_destroy_read_struct frees them.
  for (std::uint32_t y = 0; y < out.height; ++y) out.raw.insert(out.raw.end(), rows[y], rows[y] + row_bytes);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

// The IDAT chunks' data, joined: the zlib stream.
std::vector<std::uint8_t> zlib_stream(const std::vector<std::uint8_t>& file) {
  std::vector<std::uint8_t> stream;
  // Starts after the 8-byte signature. The condition guarantees that a chunk's length and type can
  // be read.
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::size_t length = (std::size_t{file[at]} << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
    if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0) {
      stream.insert(stream.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                    file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    }
    // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC. IHDR holds 13 bytes, so the
    // chunk after it starts at 8 + 12 + 13 = 33.
    at += 12 + length;
  }
  return stream;
}

// zlib's header records the level class: 2 for the default level, 3 for
// the best ones.
int zlib_level_class(const std::vector<std::uint8_t>& file) { return zlib_stream(file).at(1) >> 6; }

// The filter byte in front of each row, after inflating the stream.
std::vector<int> row_filters(const std::vector<std::uint8_t>& file, std::size_t row_bytes, std::uint32_t rows) {
  const auto stream = zlib_stream(file);
  std::vector<std::uint8_t> inflated((row_bytes + 1) * rows);
  // In and out: the capacity going in, the number of inflated bytes coming out. A stream larger
  // than the buffer makes uncompress return something other than Z_OK.
  uLongf length = inflated.size();
  EXPECT_EQ(uncompress(inflated.data(), &length, stream.data(), stream.size()), Z_OK);
  std::vector<int> filters;
  // Inflated rows lie row_bytes + 1 apart: for 64 RGB pixels that is 193, so the filter bytes are
  // at 0, 193, 386 and so on.
  for (std::uint32_t y = 0; y < rows; ++y) filters.push_back(inflated[y * (row_bytes + 1)]);
  return filters;
}

TEST(EncodePng, EachLayoutGetsItsColourTypeAndDepth) {
  struct Case {
    WorkingImage image;
    int bit_depth;
    int color_type;
    std::vector<std::uint8_t> raw;
  };
  const Case cases[] = {
      {{2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}}, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3, 4, 5, 6}},
      {{1, 2, PixelLayout::RGBA8, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}}, 8, PNG_COLOR_TYPE_RGB_ALPHA,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      // 16-bit samples are stored most significant byte first.
      {{1, 1, PixelLayout::RGB16, std::vector<std::uint16_t>{0x0102, 0x0304, 0xFFFE}}, 16, PNG_COLOR_TYPE_RGB,
       {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFE}},
      {{1, 1, PixelLayout::RGBA16, std::vector<std::uint16_t>{0x1234, 0x0001, 0x8000, 0xFFFE}}, 16,
       PNG_COLOR_TYPE_RGB_ALPHA, {0x12, 0x34, 0x00, 0x01, 0x80, 0x00, 0xFF, 0xFE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.image.layout));
    // The sample values differ within each case, so swapped channels or swapped bytes would show
    // up in raw.
    auto encoded = encode_png(c.image, Preset::Lossless);
    ASSERT_TRUE(encoded.has_value());
    const PngContents png = read_png(*encoded);
    EXPECT_EQ(png.width, c.image.width);
    EXPECT_EQ(png.height, c.image.height);
    EXPECT_EQ(png.bit_depth, c.bit_depth);
    EXPECT_EQ(png.color_type, c.color_type);
    EXPECT_EQ(png.raw, c.raw);
  }
}

WorkingImage noisy_rgb8(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> samples;
  // A fixed seed gives the same picture on every run, which keeps the filter and level checks
  // repeatable.
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width * 3; ++x) {
      // Unsigned arithmetic wraps at 32 bits by definition. On even rows x + y rises by 3 from one
      // pixel to the next in every channel, so subtracting the left neighbour leaves a constant 3;
      // the odd rows have no such pattern.
      state = state * 1103515245 + 12345;
      // Smooth in some rows, noisy in others, so that rows want different filters.
      samples.push_back(static_cast<std::uint8_t>(y % 2 == 0 ? x + y : (state >> 16)));
    }
  }
  return WorkingImage{width, height, PixelLayout::RGB8, std::move(samples)};
}

TEST(EncodePng, CompactUsesTheBestLevelAndTheOthersTheDefault) {
  const WorkingImage image = noisy_rgb8(64, 64);
  const std::pair<Preset, int> cases[] = {{Preset::Lossless, 2}, {Preset::Balanced, 2}, {Preset::Compact, 3}};
  for (const auto& [preset, level_class] : cases) {
    auto encoded = encode_png(image, preset);
    ASSERT_TRUE(encoded.has_value());
    // The class is the top two bits of the stream's second byte: 0x9C gives 2 and 0xDA gives 3.
    EXPECT_EQ(zlib_level_class(*encoded), level_class);
    EXPECT_EQ(read_png(*encoded).raw, image.samples8());
  }
}

TEST(EncodePng, RowFiltersAreChosenPerRow) {
  auto encoded = encode_png(noisy_rgb8(64, 16), Preset::Balanced);
  ASSERT_TRUE(encoded.has_value());
  const auto filters = row_filters(*encoded, 64 * 3, 16);
  // One fixed filter for the whole picture would leave a single value in the set.
  EXPECT_GT(std::set<int>(filters.begin(), filters.end()).size(), 1u);
}

TEST(EncodePng, PicturesBeyondAMillionPixelsASideAreWritten) {
  // The two shapes exceed a million in one direction each, since width and height have separate
  // limits in libpng.
  for (const auto& [width, height] : {std::pair{1'100'000u, 2u}, std::pair{2u, 1'100'000u}}) {
    SCOPED_TRACE(width);
    std::vector<std::uint8_t> samples(std::size_t{width} * height * 3);
    // The pattern repeats every 251 bytes, which does not divide a row evenly. In the wide picture
    // the second row starts at 3,300,000 % 251 = 103, so a repeated or misplaced row would be
    // noticed.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i % 251);
    const WorkingImage image{width, height, PixelLayout::RGB8, samples};
    auto encoded = encode_png(image, Preset::Balanced);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    const PngContents png = read_png(*encoded);
    EXPECT_EQ(png.width, width);
    EXPECT_EQ(png.height, height);
    EXPECT_EQ(png.raw, samples);
  }
}

TEST(EncodePng, AWriterErrorIsAFailureWithLibpngsText) {
  // libpng refuses an image without rows.
  auto encoded = encode_png(WorkingImage{0, 0, PixelLayout::RGB8, std::vector<std::uint8_t>{}}, Preset::Balanced);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().kind(), ConversionError::Kind::Failed);
  // Looks for one word, so the test does not depend on the full wording of libpng's message.
  EXPECT_NE(encoded.error().text().find("Invalid"), std::string::npos) << encoded.error().text();
}

}  // namespace
}  // namespace velmarind::engine::raster
