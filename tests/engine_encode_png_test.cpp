/*
 * Checks encode_png from the outside: images go in, the bytes written to an in-memory file come
 * back through png_of, and independent readers take them apart. read_png lets libpng decode the
 * picture, while zlib_stream walks the chunks itself so that the compression level and the row
 * filters can be seen, which a decoder hides. One test compares the output byte for byte with a
 * reference built in memory by whole_file_png and then passed through embed_metadata. The last
 * test sends the output to a device that refuses writes, to tell a system error from a libpng one.
 */
#include "engine/raster/encode_png.hpp"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <set>
#include <string>

#include <fcntl.h>
#include <png.h>
#include <zlib.h>

#include "engine/raster/metadata.hpp"
#include "support/media_files.hpp"
#include "support/memory_file.hpp"
#include "support/temp_dir.hpp"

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

// The cursor behind libpng's read callback: the bytes are borrowed, and position counts those
// already handed over. It must outlive the png_read_png call.
struct Reading {
  const std::vector<std::uint8_t>* file;
  std::size_t position = 0;
};

// Decodes without any transform, so the samples come back in file order and at file depth. A
// libpng error becomes a test failure plus empty contents, which the caller's comparisons then
// also reject.
PngContents read_png(const std::vector<std::uint8_t>& file) {
  PngContents out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng's reader, like its writer, stops at a million pixels unless told.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  Reading reading{&file};
  // png_error jumps back here from inside later libpng calls, so the jump point has to be set
  // before reading starts. A fresh value is returned because locals changed since setjmp, such as
  // out, can't be relied on after the jump.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    ADD_FAILURE() << "libpng could not read the file";
    return {};
  }
  // The lambda captures nothing, since libpng takes a plain function pointer; the cursor arrives
  // through the io pointer instead. png_error does not return, so the copy is never reached when
  // fewer than length bytes are left.
  png_set_read_fn(png, &reading, [](png_structp p, png_bytep data, png_size_t length) {
    auto* r = static_cast<Reading*>(png_get_io_ptr(p));
    if (r->position + length > r->file->size()) png_error(p, "short");
    std::memcpy(data, r->file->data() + r->position, length);
    r->position += length;
  });
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  out.color_type = png_get_color_type(png, info);
  png_bytepp rows = png_get_rows(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  // The row pointers belong to libpng's structures, so the rows are copied out before these are
  // destroyed.
  for (std::uint32_t y = 0; y < out.height; ++y) out.raw.insert(out.raw.end(), rows[y], rows[y] + row_bytes);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

// The IDAT chunks' data, joined: the zlib stream.
std::vector<std::uint8_t> zlib_stream(const std::vector<std::uint8_t>& file) {
  std::vector<std::uint8_t> stream;
  // Chunks start after the 8-byte signature. Each is a 4-byte big-endian length, a 4-byte type,
  // the data and a 4-byte CRC, hence the step of 12 + length: an IHDR of 13 bytes at 8 puts the
  // next chunk at 33. The length is taken as it stands, so the input must be a complete PNG.
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::size_t length = (std::size_t{file[at]} << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
    if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0) {
      stream.insert(stream.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                    file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    }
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
  // An inflated row is one filter byte followed by row_bytes of filtered samples. This holds only
  // for files without interlacing.
  std::vector<std::uint8_t> inflated((row_bytes + 1) * rows);
  // In and out value for uncompress: the room available before the call, the bytes produced after
  // it.
  uLongf length = inflated.size();
  EXPECT_EQ(uncompress(inflated.data(), &length, stream.data(), stream.size()), Z_OK);
  std::vector<int> filters;
  // With 192 bytes per row the stride is 193, so the filter of row 1 sits at index 193.
  for (std::uint32_t y = 0; y < rows; ++y) filters.push_back(inflated[y * (row_bytes + 1)]);
  return filters;
}

// The file encode_png writes, read back whole.
std::expected<std::vector<std::uint8_t>, ConversionError> png_of(WorkingImage image, Preset preset,
                                                                 const PngMetadataChunks& chunks = {}) {
  testing::MemoryFile out;
  auto length = encode_png(std::move(image), preset, out, chunks);
  if (!length) return std::unexpected(length.error());
  auto bytes = out.bytes();
  // The length encode_png reports must agree with what reached the file.
  EXPECT_EQ(*length, bytes.size());
  return bytes;
}

TEST(EncodePng, EachLayoutGetsItsColourTypeAndDepth) {
  // raw is the expected pixel data in the file's byte order, which for 16-bit layouts differs from
  // the order in memory on a little-endian machine.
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
    auto encoded = png_of(c.image, Preset::Lossless);
    ASSERT_TRUE(encoded.has_value());
    const PngContents png = read_png(*encoded);
    EXPECT_EQ(png.width, c.image.width);
    EXPECT_EQ(png.height, c.image.height);
    EXPECT_EQ(png.bit_depth, c.bit_depth);
    EXPECT_EQ(png.color_type, c.color_type);
    EXPECT_EQ(png.raw, c.raw);
  }
}

// Makes the same picture on every run: the generator has a fixed seed and its unsigned arithmetic
// wraps. x counts samples, not pixels, so an even row climbs by one per byte, modulo 256, and an
// odd row takes bits 16 to 23 of the generator's state.
WorkingImage noisy_rgb8(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> samples;
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width * 3; ++x) {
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
    auto encoded = png_of(image, preset);
    ASSERT_TRUE(encoded.has_value());
    // The class is the top two bits of the second zlib byte: 0x9C gives 2 and 0xDA gives 3.
    EXPECT_EQ(zlib_level_class(*encoded), level_class);
    // A preset may change the size of the file but never the samples.
    EXPECT_EQ(read_png(*encoded).raw, image.samples8());
  }
}

TEST(EncodePng, RowFiltersAreChosenPerRow) {
  auto encoded = png_of(noisy_rgb8(64, 16), Preset::Balanced);
  ASSERT_TRUE(encoded.has_value());
  const auto filters = row_filters(*encoded, 64 * 3, 16);
  // Two different filter values among the 16 rows are enough. A single fixed filter would leave a
  // set of size 1.
  EXPECT_GT(std::set<int>(filters.begin(), filters.end()).size(), 1u);
}

TEST(EncodePng, PicturesBeyondAMillionPixelsASideAreWritten) {
  // Width and height have separate limits in libpng, so each is exceeded once.
  for (const auto& [width, height] : {std::pair{1'100'000u, 2u}, std::pair{2u, 1'100'000u}}) {
    SCOPED_TRACE(width);
    std::vector<std::uint8_t> samples(std::size_t{width} * height * 3);
    // The pattern repeats every 251 bytes, which does not divide the row length: with rows of
    // 3,300,000 bytes the second starts at 103, so swapped or repeated rows would show.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i % 251);
    const WorkingImage image{width, height, PixelLayout::RGB8, samples};
    auto encoded = png_of(image, Preset::Balanced);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    const PngContents png = read_png(*encoded);
    EXPECT_EQ(png.width, width);
    EXPECT_EQ(png.height, height);
    EXPECT_EQ(png.raw, samples);
  }
}

// A refusal by libpng must come back as Failed, not Io, and carry libpng's message. Only one word
// of it is matched.
TEST(EncodePng, AWriterErrorIsAFailureWithLibpngsText) {
  // libpng refuses an image without rows.
  auto encoded = png_of(WorkingImage{0, 0, PixelLayout::RGB8, std::vector<std::uint8_t>{}}, Preset::Balanced);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().kind(), ConversionError::Kind::Failed);
  EXPECT_NE(encoded.error().text().find("Invalid"), std::string::npos) << encoded.error().text();
}


// ---------------------------------------------------------------------------
// The file written as it is compressed is the one the whole-file road made:
// libpng into memory with the same settings, then the chunk editor.

std::vector<std::uint8_t> whole_file_png(const WorkingImage& image, Preset preset) {
  // Builds the reference from libpng's plain calls. Settings that shape the bytes, such as level,
  // filters and IHDR, must match those of encode_png, or the comparison below fails although both
  // files are valid.
  return testing::encode_png_with([&](png_structp png, png_infop info) {
    const bool deep = is_16_bit(image.layout);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, image.width, image.height, deep ? 16 : 8,
                 channel_count(image.layout) == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, preset == Preset::Compact ? Z_BEST_COMPRESSION : Z_DEFAULT_COMPRESSION);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    // Set after png_write_info and before the first row. The samples lie in memory in the
    // machine's order, so 0x0102 held as 02 01 is written as 01 02.
    if (deep) png_set_swap(png);
    const auto* samples =
        deep ? reinterpret_cast<const std::uint8_t*>(image.samples16().data()) : image.samples8().data();
    // Bytes per row without padding: 640 RGBA16 pixels take 640 × 4 × 2 = 5120.
    const std::size_t stride = std::size_t{image.width} * channel_count(image.layout) * (deep ? 2 : 1);
    for (std::uint32_t y = 0; y < image.height; ++y) png_write_row(png, const_cast<png_bytep>(samples + y * stride));
    png_write_end(png, nullptr);
  });
}

TEST(EncodePng, TheFileIsTheOneTheEditorMakesOfTheWholePng) {
  std::vector<std::uint8_t> profile(3000);
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i * 7 % 13);
  // A minimal little-endian Exif block of 14 bytes: the header points to offset 8, where a
  // directory with no entries and no successor follows.
  const std::vector<std::uint8_t> exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    PixelLayout layout;
    Preset preset;
    bool with_profile;
    bool with_exif;
  };
  // Together the cases cover the four layouts, the three presets, and metadata absent, single and
  // paired.
  const Case cases[] = {
      {PixelLayout::RGB8, Preset::Balanced, false, false}, {PixelLayout::RGB8, Preset::Compact, true, true},
      {PixelLayout::RGBA8, Preset::Lossless, true, false}, {PixelLayout::RGB16, Preset::Balanced, false, true},
      {PixelLayout::RGBA16, Preset::Compact, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    // Large enough for many IDAT chunks and several writes to the file.
    const WorkingImage image = testing::photo_image(640, 400, c.layout);
    const std::optional<std::vector<std::uint8_t>> icc =
        c.with_profile ? std::optional(profile) : std::nullopt;
    const std::optional<std::vector<std::uint8_t>> block = c.with_exif ? std::optional(exif) : std::nullopt;
    std::vector<std::uint8_t> expected = whole_file_png(image, c.preset);
    // Without metadata the reference is libpng's output untouched; the editor runs only when there
    // is something to embed. The streaming call gets the same metadata as ready chunks before it
    // starts.
    if (icc || block) expected = embed_metadata(MetadataFormat::Png, expected, icc, block).value();
    auto streamed = png_of(image, c.preset, png_metadata_chunks(icc, block).value());
    ASSERT_TRUE(streamed.has_value()) << streamed.error().text();
    // Keeps the case meaningful: a picture that compressed to very little would not exercise
    // repeated writes.
    EXPECT_GT(streamed->size(), 300'000u);
    EXPECT_TRUE(*streamed == expected) << "sizes " << streamed->size() << " and " << expected.size();
  }
}

TEST(EncodePng, AWriteThatFailsIsTheSystemsError) {
  // On Linux this device opens normally and fails each write with "no space left", so the error
  // arises during encoding and not at opening.
  auto full = platform::File(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.is_open());
  auto encoded = encode_png(testing::photo_image(64, 64, PixelLayout::RGB8), Preset::Balanced, full);
  ASSERT_FALSE(encoded.has_value());
  ASSERT_EQ(encoded.error().kind(), ConversionError::Kind::Io);
  EXPECT_EQ(encoded.error().system_error().kind(), platform::ErrorKind::StorageFull);
}

}  // namespace
}  // namespace velmarind::engine::raster
