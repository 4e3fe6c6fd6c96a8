/*
 * Feeds decode_image pictures built in memory, or by the libraries and ffmpeg, and compares the
 * pixels, layout, profile, EXIF block and notes that come back with worked-out values. Small
 * builders put together a file's bytes, a TempDir holds the file, and the test decodes it by path.
 * The source kind is passed in by the test, not detected. Passing kNoTools shuts ffmpeg out, so a
 * success proves the built-in reader did the work, while an engine_missing error proves that it
 * handed the file on. The overload without a ToolSearch is used where ffmpeg itself has to finish
 * the job.
 */
#include "engine/raster/decode_image.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>
#include <gif_lib.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/raster/container_chunks.hpp"
#include "engine/raster/exif.hpp"
#include "engine/raster/image_error.hpp"
#include "engine/raster/metadata.hpp"
#include "engine/raster/png_reader.hpp"
#include "engine/tools.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine {
// GoogleTest finds PrintTo through argument-dependent lookup, so each overload has to sit in the
// namespace of the type it prints. Moved into the anonymous namespace further down, it would no
// longer be found and failures would fall back to gtest's generic printing.
void PrintTo(const ConversionError& error, std::ostream* out) {
  *out << "ConversionError kind " << static_cast<int>(error.kind()) << " \"" << error.text() << "\"";
}
namespace raster {
void PrintTo(const WorkingImage& image, std::ostream* out) {
  *out << image.width << "x" << image.height << " layout " << static_cast<int>(image.layout) << " samples";
  // The samples are a variant of 8-bit and 16-bit vectors, and the generic lambda serves both. The
  // cast to unsigned matters for the 8-bit one: a std::uint8_t streamed directly prints as a
  // character, so 65 would show up as A.
  std::visit([&](const auto& samples) {
    for (const auto s : samples) *out << " " << static_cast<unsigned>(s);
  }, image.samples);
}
}  // namespace raster
}  // namespace velmarind::engine

namespace velmarind::engine::raster {
namespace {

using testing::TempDir;

// Finds no helper program: a decode that reaches ffmpeg fails with EngineMissing.
const ToolSearch kNoTools{std::nullopt, "/nonexistent"};

// PNG stores 16-bit samples with the high byte first whatever the host's order, so the bytes are
// split by shifting and not by copying memory. The sample 1000 is 0x03E8 and becomes 0x03, 0xE8.
std::vector<std::uint8_t> be16(const std::vector<std::uint16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (const auto s : samples) {
    out.push_back(static_cast<std::uint8_t>(s >> 8));
    out.push_back(static_cast<std::uint8_t>(s));
  }
  return out;
}

// Takes a string_view so that a caller can pass an explicit length. Literals with embedded NUL
// bytes, such as the EXIF prefix, would otherwise end at their first NUL.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// compress2 uses size in both directions: it goes in as the room available, which compressBound
// makes large enough for the worst case, and comes out as the length written. The resize
// afterwards is needed so that no unused tail ends up in the chunk.
std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& data) {
  uLongf size = compressBound(data.size());
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 9), Z_OK);
  out.resize(size);
  return out;
}

// A PNG put together from its chunks: `rows` are the unfiltered scanlines,
// `extra` chunks go between IHDR and IDAT.
std::vector<std::uint8_t> make_png(std::uint32_t width, std::uint32_t height, std::uint8_t color_type,
                                   std::uint8_t depth, const std::vector<std::uint8_t>& pixels,
                                   std::vector<PngChunk> extra = {}) {
  // The row length is derived from the data, so height must not be zero and the pixels must divide
  // evenly into rows. Twelve bytes over two rows give 6 per row. For depths under 8 bits the
  // caller passes rows that are already packed into bytes.
  const std::size_t row = pixels.size() / height;
  std::vector<std::uint8_t> filtered;
  for (std::uint32_t y = 0; y < height; ++y) {
    // PNG puts a filter type byte in front of every scanline. Type 0 means unfiltered, so the
    // caller's bytes can follow unchanged.
    filtered.push_back(0);
    filtered.insert(filtered.end(), pixels.begin() + static_cast<std::ptrdiff_t>(y * row),
                    pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
  }
  // IHDR is 13 bytes: big-endian width and height, depth, colour type, then compression, filter
  // and interlace methods, all 0 here.
  std::vector<std::uint8_t> ihdr = {static_cast<std::uint8_t>(width >> 24), static_cast<std::uint8_t>(width >> 16),
                                    static_cast<std::uint8_t>(width >> 8),  static_cast<std::uint8_t>(width),
                                    static_cast<std::uint8_t>(height >> 24), static_cast<std::uint8_t>(height >> 16),
                                    static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                                    depth, color_type, 0, 0, 0};
  // Chunk order carries meaning. IHDR has to come first, and the extra chunks go ahead of IDAT
  // because a palette, its transparency and a colour profile must be known before the pixel data
  // starts.
  std::vector<PngChunk> chunks = {{"IHDR", ihdr}};
  for (auto& c : extra) chunks.push_back(std::move(c));
  chunks.push_back({"IDAT", zlib_compress(filtered)});
  chunks.push_back({"IEND", {}});
  return join_png(chunks).value();
}

// An empty exif vector means that no APP1 segment is written at all, which is different from
// writing an empty one. The pixels pass through lossy compression, so callers should compare
// decoded colours with a tolerance.
std::vector<std::uint8_t> make_jpeg(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgb,
                                    const std::vector<std::uint8_t>& exif) {
  std::vector<testing::JpegSegment> segments;
  if (!exif.empty()) {
    // An EXIF block in a JPEG lives in marker 0xE1 behind the six bytes of Exif and two NULs. The
    // length 6 is spelled out because the NULs belong to the prefix.
    testing::JpegSegment app1{0xE1, bytes_of(std::string_view("Exif\0\0", 6))};
    app1.contents.insert(app1.contents.end(), exif.begin(), exif.end());
    segments.push_back(std::move(app1));
  }
  return testing::make_rgb_jpeg(width, height, rgb, 95, segments);
}

// A bitmap file of 24-bit rows (bottom-up) with a 40-byte header.
std::vector<std::uint8_t> make_bmp(std::int32_t width, std::int32_t height, unsigned bpp, std::uint32_t compression,
                                   const std::vector<std::uint8_t>& palette_bgra,
                                   const std::vector<std::uint8_t>& pixel_data, std::uint16_t planes = 1) {
  std::vector<std::uint8_t> b;
  // BMP numbers are little-endian. put32 is built from two put16 calls, low half first, so 40
  // comes out as 40, 0, 0, 0.
  auto put16 = [&](std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  // The pixel data starts after the 14-byte file header, the 40-byte info header and the palette.
  // With two palette colours of 4 bytes each that is 62. The value must stay in step with what is
  // appended below.
  const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(palette_bgra.size());
  b.push_back('B');
  b.push_back('M');
  put32(offset + static_cast<std::uint32_t>(pixel_data.size()));
  put32(0);
  put32(offset);
  put32(40);
  // Width and height go through an unsigned cast that keeps their two's complement bits. A height
  // of -2 is written as FE FF FF FF, which is how a bitmap says that its rows run top-down.
  put32(static_cast<std::uint32_t>(width));
  put32(static_cast<std::uint32_t>(height));
  put16(planes);
  put16(bpp);
  put32(compression);
  put32(static_cast<std::uint32_t>(pixel_data.size()));
  put32(2835);
  put32(2835);
  // Palette entries take 4 bytes, so 8 bytes count as 2 colours. Without a palette the field is 0.
  put32(static_cast<std::uint32_t>(palette_bgra.size() / 4));
  put32(0);
  b.insert(b.end(), palette_bgra.begin(), palette_bgra.end());
  b.insert(b.end(), pixel_data.begin(), pixel_data.end());
  return b;
}

// The output callback for giflib. UserData is the pointer given to EGifOpen, here the byte vector,
// and returning the full length tells the library that everything was accepted.
int write_gif_bytes(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// Two 4 × 2 frames on a 4 × 2 screen: red then blue.
std::vector<std::uint8_t> make_animated_gif() {
  // The GIF handle keeps a pointer to this vector and appends to it until it is closed, so the
  // vector has to outlive the handle and is complete only after EGifCloseFile.
  std::vector<std::uint8_t> bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, write_gif_bytes, &error);
  GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
  // GifMakeMapObject accepts only colour counts that are a power of two, and returns null for
  // others. The map made here still belongs to this function after the screen descriptor is
  // written, so it is freed at the end.
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, 4, 2, 1, 0, map);
  for (GifPixelType index : {GifPixelType{0}, GifPixelType{1}}) {
    // The null colour map makes the frame use the screen's map. Each descriptor must be followed
    // by exactly as many pixels as it announces, here two lines of four, before the next one can
    // start.
    EGifPutImageDesc(gif, 0, 0, 4, 2, false, nullptr);
    GifPixelType line[4] = {index, index, index, index};
    for (int y = 0; y < 2; ++y) EGifPutLine(gif, line, 4);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return bytes;
}

// An empty member means the tag is left out of the file. That differs from writing a default: a
// missing orientation and an orientation of 1 lead to different EXIF results in the tests below.
struct TiffTags {
  std::optional<std::uint16_t> orientation;
  std::optional<std::string> make;
  std::optional<std::vector<std::uint8_t>> icc;
};

// 3 × 2 RGB, 8 bits, rows ABC / DEF with pixel k = (10k, 10k+1, 10k+2).
void write_tiff(const std::filesystem::path& path, const TiffTags& tags) {
  // ASSERT_NE returns from the function it stands in, so a helper that uses it has to return void.
  // This is why the path comes in as a parameter and nothing is handed back.
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 3);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
  if (tags.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, *tags.orientation);
  if (tags.make) TIFFSetField(tif, TIFFTAG_MAKE, tags.make->c_str());
  // The profile tag takes two arguments, a 32-bit count and a pointer. The call is variadic, so
  // the compiler does not convert the size for us and the cast is required.
  if (tags.icc) TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(tags.icc->size()), tags.icc->data());
  for (std::uint32_t y = 0; y < 2; ++y) {
    std::uint8_t row[9];
    // Produces the same bytes as lettered("ABCDEF"). For y = 1 and i = 4 it gives (3 + 1) * 10 + 1
    // = 41, the middle sample of E. Changing one formula means changing the other.
    for (int i = 0; i < 9; ++i) row[i] = static_cast<std::uint8_t>((y * 3 + i / 3) * 10 + i % 3);
    TIFFWriteScanline(tif, row, y, 0);
  }
  TIFFClose(tif);
}

// Pixel letters A.. as (10k, 10k+1, 10k+2), k from 0.
std::vector<std::uint8_t> lettered(std::string_view order) {
  // D is the third letter after A and becomes 30, 31, 32. Each pixel has its own values and each
  // channel differs too, so a moved pixel or swapped channels cannot go unnoticed. Capital letters
  // stay within a byte, as Z ends at 252.
  std::vector<std::uint8_t> out;
  for (const char c : order) {
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>((c - 'A') * 10 + i));
  }
  return out;
}

// A whole big-endian EXIF block written out by hand: the MM header with its directory at offset 8,
// one entry with tag 0x0112, type 3 (a 16-bit value) and count 1, then the end mark of four zeros.
// The value fills the first two bytes of its 4-byte field, so two zeros pad it. Used for the byte
// order that the build_exif cases do not cover.
std::vector<std::uint8_t> mm_orientation_block(std::uint16_t orientation) {
  return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
          static_cast<std::uint8_t>(orientation >> 8), static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0};
}

// --- PNG ---------------------------------------------------------------

TEST(DecodeImagePng, SixteenBitRgbaKeepsEverySampleExactly) {
  TempDir dir;
  // Neighbouring values such as 0 and 1, or 65535 and 65534, would fall together if the samples
  // passed through 8 bits anywhere on the way. The alpha of 65534 also checks that nearly opaque
  // is not rounded up to opaque.
  const std::vector<std::uint16_t> samples = {0, 1, 65535, 65534, 1000, 2000, 3000, 65535};
  const auto path = dir.write("a.png", make_png(2, 1, 6, 16, be16(samples)));
  const auto decoded = decode_image(kNoTools, path, SourceKind::Png, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image, (WorkingImage{2, 1, PixelLayout::RGBA16, samples}));
  EXPECT_TRUE(decoded->notes.empty());
  EXPECT_FALSE(decoded->icc_profile);
  EXPECT_FALSE(decoded->exif);
}

// Gray and palette pictures have no working layout of their own. They widen to RGB, or to RGBA
// when the file carries transparency, and 16-bit input stays at 16 bits.
TEST(DecodeImagePng, ReaderLayoutsBecomeWorkingLayouts) {
  struct Case {
    const char* name;
    std::uint8_t color_type;
    std::uint8_t depth;
    std::vector<std::uint8_t> pixels;  // one row of 2 pixels
    std::vector<PngChunk> extra;
    WorkingImage expected;
  };
  // Two cases need working out. The 1-bit byte 0x80 starts with the bits 1, 0, so the pixels are
  // 255 and 0. In the palette case the indices are 1, 0 and tRNS gives entry 0 alpha 255 and entry
  // 1 alpha 0, so the first pixel is 40, 50, 60 with alpha 0: its colour must survive although it
  // is invisible.
  const std::vector<Case> cases = {
      {"gray 8", 0, 8, {7, 200}, {}, {2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{7, 7, 7, 200, 200, 200}}},
      {"gray 16 stays 16", 0, 16, {0x12, 0x34, 0xFF, 0xFE}, {},
       {2, 1, PixelLayout::RGB16, std::vector<std::uint16_t>{0x1234, 0x1234, 0x1234, 0xFFFE, 0xFFFE, 0xFFFE}}},
      {"gray alpha 8", 4, 8, {9, 128, 10, 255}, {},
       {2, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{9, 9, 9, 128, 10, 10, 10, 255}}},
      {"gray 1 bit widened", 0, 1, {0x80}, {}, {2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{255, 255, 255, 0, 0, 0}}},
      {"palette with transparency", 3, 8, {1, 0},
       {{"PLTE", {10, 20, 30, 40, 50, 60}}, {"tRNS", {255, 0}}},
       {2, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{40, 50, 60, 0, 10, 20, 30, 255}}},
      {"rgb 8", 2, 8, {1, 2, 3, 4, 5, 6}, {}, {2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("p.png", make_png(2, 1, c.color_type, c.depth, c.pixels, c.extra));
    const auto decoded = decode_image(kNoTools, path, SourceKind::Png, false);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->image, c.expected);
  }
}

TEST(DecodeImagePng, ProfileAndExifComeFromTheChunks) {
  TempDir dir;
  const std::vector<std::uint8_t> profile(300, 0x5A);
  // An iCCP chunk holds a profile name, its terminating NUL and a compression method byte of 0,
  // then the zlib stream. That makes five bytes before the packed data. The decoder is expected to
  // return the profile unpacked.
  std::vector<std::uint8_t> iccp = bytes_of(std::string_view("icc\0\0", 5));
  const auto packed = zlib_compress(profile);
  iccp.insert(iccp.end(), packed.begin(), packed.end());
  const BasicExifPair make{271, "Acme"};
  // Tag 271 is the Make text. With no orientation in the block there is nothing to reset to 1, so
  // the block must come back byte for byte.
  const auto exif = build_exif(std::span(&make, 1), std::nullopt);
  const auto path = dir.write("m.png", make_png(1, 1, 2, 8, {1, 2, 3}, {{"iCCP", iccp}, {"eXIf", exif}}));
  const auto decoded = decode_image(kNoTools, path, SourceKind::Png, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->icc_profile, profile);
  EXPECT_EQ(decoded->exif, exif);
}

TEST(DecodeImagePng, DamagedDataIsCorruptAndFfmpegIsNotTried) {
  TempDir dir;
  auto png = make_png(2, 2, 2, 8, std::vector<std::uint8_t>(12, 9));
  // The signature takes 8 bytes and the IHDR chunk 25, so a cut at 40 leaves IDAT's length and the
  // first three letters of its type.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"cut inside IDAT", {png.begin(), png.begin() + 40}},
      {"signature only", {png.begin(), png.begin() + 8}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto path = dir.write("d.png", bytes);
    // The error tells the two paths apart. Had the decoder passed the file on to ffmpeg, kNoTools
    // would have turned the result into engine_missing.
    EXPECT_EQ(decode_image(kNoTools, path, SourceKind::Png, false).error(), ConversionError::corrupt());
  }
}

// A critical chunk that libpng does not know: the reader refuses the
// variant, ffmpeg skips the chunk and decodes the picture.
TEST(DecodeImagePng, VariantTheReaderRefusesGoesThroughFfmpegAndKeepsItsMetadata) {
  TempDir dir;
  const BasicExifPair make{271, "Acme"};
  const auto exif = build_exif(std::span(&make, 1), std::nullopt);
  // The chunk type VLMD added below begins with a capital letter, which in PNG marks a chunk as
  // critical: a reader that does not know it must not go on. The pixels can be compared exactly
  // because nothing on this route is lossy.
  const std::vector<std::uint8_t> pixels = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  const auto path =
      dir.write("v.png", make_png(2, 2, 2, 8, pixels, {{"VLMD", {1, 2, 3}}, {"eXIf", exif}}));

  // The first call, without tools, shows that the built-in reader gives the file up. The second
  // searches for the real ffmpeg and must succeed, so this test needs ffmpeg installed.
  EXPECT_EQ(decode_image(kNoTools, path, SourceKind::Png, false).error(), ConversionError::engine_missing());
  const auto decoded = decode_image(path, SourceKind::Png, false);
  ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
  EXPECT_EQ(decoded->image, (WorkingImage{2, 2, PixelLayout::RGB8, pixels}));
  // The block has to survive although the pixels took the route through ffmpeg.
  EXPECT_EQ(decoded->exif, exif);
  EXPECT_TRUE(decoded->notes.empty());
}

// The file is read in pieces through its descriptor, never whole: what it
// decodes to, or fails with, is what its bytes in memory gave.
TEST(DecodeImagePng, ReadFromItsFileAsFromItsBytes) {
  TempDir dir;
  const auto photo = dir / "photo.png";
  // Noise over the fractal keeps the picture from compressing well, so the PNG files become large
  // enough to need several reads. The 48-bit source gives the 16-bit formats below real low bytes
  // to carry.
  ASSERT_TRUE(testing::ffmpeg({"-f", "lavfi", "-i", "mandelbrot=s=320x240", "-frames:v", "1", "-vf",
                               "noise=alls=20:allf=t", "-pix_fmt", "rgb48be", photo.string()}));
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  for (const char* format : {"rgb24", "rgba", "rgb48be", "rgba64be", "gray", "gray16be", "ya8", "pal8", "monob"}) {
    const auto path = dir / (std::string(format) + ".png");
    ASSERT_TRUE(testing::ffmpeg({"-i", photo.string(), "-pix_fmt", format, path.string()}));
    files.emplace_back(format, path);
  }
  // With a profile and an EXIF block, and cut short inside its pixels.
  const auto rgb = testing::read_bytes(dir / "rgb24.png");
  // 3 << 16 is 196608 bytes. Below that size the comparison would no longer exercise reading piece
  // by piece, so the test stops here instead of passing for the wrong reason.
  ASSERT_GT(rgb.size(), 3u << 16) << "more than the reader's pieces";
  auto chunks = split_png(rgb).value();
  std::vector<std::uint8_t> iccp = bytes_of(std::string_view("icc\0\0", 5));
  const auto packed = zlib_compress(std::vector<std::uint8_t>(300, 0x5A));
  iccp.insert(iccp.end(), packed.begin(), packed.end());
  // The profile goes right behind IHDR, ahead of the pixels. The EXIF block goes just before IEND,
  // behind the pixels, so it is found only if the decoder keeps looking after the image data.
  chunks.insert(chunks.begin() + 1, PngChunk{"iCCP", iccp});
  chunks.insert(chunks.end() - 1, PngChunk{"eXIf", mm_orientation_block(6)});
  files.emplace_back("metadata", dir.write("metadata.png", join_png(chunks).value()));
  files.emplace_back("cut", dir.write("cut.png", std::vector<std::uint8_t>(rgb.begin(), rgb.begin() + 100'000)));

  for (const auto& [name, path] : files) {
    SCOPED_TRACE(name);
    const auto bytes = testing::read_bytes(path);
    // A placeholder, since std::expected needs some value to start from. Both branches below
    // overwrite it.
    std::expected<DecodedImage, ConversionError> expected = std::unexpected(ConversionError::corrupt());
    // The expected result is put together from the in-memory steps in this order: pixels, working
    // layout, metadata, orientation. Orientation has to come last because it needs both the image
    // and the EXIF block, and it rewrites the block.
    auto pixels = read_png(bytes, IMAGE_DECODE_LIMIT);
    if (pixels) {
      DecodedImage from_bytes;
      from_bytes.image = to_working_image(std::move(*pixels)).value();
      auto metadata = read_source_metadata(SourceKind::Png, bytes).value();
      from_bytes.icc_profile = metadata.icc_profile;
      from_bytes.exif = metadata.exif;
      orient_decoded_image(from_bytes, SourceKind::Png);
      expected = std::move(from_bytes);
    } else {
      expected = std::unexpected(map_image_error(pixels.error()));
    }
    const auto decoded = decode_image(kNoTools, path, SourceKind::Png, false);
    // Success or failure has to agree before either side is opened: the branches below dereference
    // both results or read the error of both.
    ASSERT_EQ(decoded.has_value(), expected.has_value());
    if (decoded) {
      // Compared inside EXPECT_TRUE so that a mismatch prints one short line. An RGB picture of
      // 320 × 240 has 230400 samples, which would otherwise flood the output.
      EXPECT_TRUE(*decoded == *expected);
      // Orientation 6 in the metadata file swaps the sides, so 320 × 240 becomes 240 wide. This
      // guards against both sides ignoring the block and still agreeing with each other.
      EXPECT_EQ(decoded->image.width, name == "metadata" ? 240u : 320u);
    } else {
      EXPECT_EQ(decoded.error(), expected.error());
    }
  }
}

// --- orientation -------------------------------------------------------

TEST(DecodeImageOrientation, TurnsByTheExifOrientationThenRecordsOne) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> exif;
    std::uint32_t width;
    std::uint32_t height;
    std::string order;
    std::vector<std::uint8_t> exif_after;
  };
  // The source is ABC over DEF. Orientation 6 is a quarter turn clockwise: the left column, read
  // from the bottom, becomes the top row, giving DA, EB, FC. Orientation 8 turns the other way to
  // CF, BE, AD, and 3 is a half turn. Values outside 1 to 8 leave the pixels alone but are still
  // rewritten to 1. A block with no orientation entry gains none, and one that cannot be parsed is
  // kept as it is.
  const std::vector<Case> cases = {
      {"6 little-endian", build_exif({}, 6), 2, 3, "DAEBFC", build_exif({}, 1)},
      {"3 little-endian", build_exif({}, 3), 3, 2, "FEDCBA", build_exif({}, 1)},
      {"8 big-endian", mm_orientation_block(8), 2, 3, "CFBEAD", mm_orientation_block(1)},
      {"0 is not turned", build_exif({}, 0), 3, 2, "ABCDEF", build_exif({}, 1)},
      {"9 is not turned", build_exif({}, 9), 3, 2, "ABCDEF", build_exif({}, 1)},
      {"no orientation entry", build_exif(std::vector<BasicExifPair>{{271, "Acme"}}, std::nullopt), 3, 2, "ABCDEF",
       build_exif(std::vector<BasicExifPair>{{271, "Acme"}}, std::nullopt)},
      {"unparsable block stays", {'I', 'I', 42}, 3, 2, "ABCDEF", {'I', 'I', 42}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("o.png", make_png(3, 2, 2, 8, lettered("ABCDEF"), {{"eXIf", c.exif}}));
    const auto decoded = decode_image(kNoTools, path, SourceKind::Png, false);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->image, (WorkingImage{c.width, c.height, PixelLayout::RGB8, lettered(c.order)}));
    EXPECT_EQ(decoded->exif, c.exif_after);
  }
}

TEST(DecodeImageOrientation, SixteenBitAlphaIsTurnedToo) {
  DecodedImage decoded;
  // Two pixels side by side become two on top of each other under orientation 6, left one first.
  // The sample order therefore stays 1 to 8 and just the width and height swap, with the four
  // 16-bit samples of each pixel kept together.
  decoded.image = {2, 1, PixelLayout::RGBA16, std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}};
  decoded.exif = build_exif({}, 6);
  orient_decoded_image(decoded, SourceKind::Png);
  EXPECT_EQ(decoded.image, (WorkingImage{1, 2, PixelLayout::RGBA16, std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_EQ(read_exif_orientation(*decoded.exif), 1);
}

// The source kind alone makes the difference: the orientation 6 that turns a PNG leaves these
// pixels as they are. The entry is still reset to 1, so whoever reads the block later does not
// turn the picture a second time.
TEST(DecodeImageOrientation, HeifAndAvifAreNeverTurnedButRecordOne) {
  for (const SourceKind kind : {SourceKind::Heif, SourceKind::Avif}) {
    DecodedImage decoded;
    decoded.image = {2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}};
    decoded.exif = build_exif({}, 6);
    orient_decoded_image(decoded, kind);
    EXPECT_EQ(decoded.image, (WorkingImage{2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}}));
    EXPECT_EQ(decoded.exif, build_exif({}, 1));
  }
}

// --- JPEG --------------------------------------------------------------

TEST(DecodeImageJpeg, OrientationSixTurnsThePixelsAndTheBlockSaysOne) {
  TempDir dir;
  // 16 × 8: left half red, right half blue. Turned for display, the left
  // column becomes the top row.
  std::vector<std::uint8_t> rgb;
  // Each half is exactly one 8 × 8 block wide, so the hard edge between red and blue falls on a
  // block boundary and the colours inside each half stay close to pure.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool left = x < 8;
      rgb.insert(rgb.end(), {static_cast<std::uint8_t>(left ? 255 : 0), 0, static_cast<std::uint8_t>(left ? 0 : 255)});
    }
  }
  // Tag 272 is the Model text. It stands next to the orientation so that the final check can show
  // that only the orientation entry changed.
  const BasicExifPair model{272, "Camera"};
  const auto path = dir.write("o6.jpg", make_jpeg(16, 8, rgb, build_exif(std::span(&model, 1), 6)));
  const auto decoded = decode_image(kNoTools, path, SourceKind::Jpeg, false);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->image.width, 8u);
  ASSERT_EQ(decoded->image.height, 16u);
  EXPECT_EQ(decoded->image.layout, PixelLayout::RGB8);
  const auto& s = decoded->image.samples8();
  // The turned picture is 8 wide, hence the stride. Rows 0 to 7 come from the red half and rows 8
  // to 15 from the blue one. Rows 2 and 13 lie well inside each, and the thresholds leave room for
  // JPEG loss.
  const auto at = [&](int x, int y, int c) { return s[(static_cast<std::size_t>(y) * 8 + x) * 3 + c]; };
  EXPECT_GT(at(4, 2, 0), 200);
  EXPECT_LT(at(4, 2, 2), 60);
  EXPECT_LT(at(4, 13, 0), 60);
  EXPECT_GT(at(4, 13, 2), 200);
  EXPECT_EQ(decoded->exif, build_exif(std::span(&model, 1), 1));
}

TEST(DecodeImageJpeg, DamagedHeaderIsCorrupt) {
  TempDir dir;
  // A start marker followed by a frame header that claims a length of 3, which is too short to
  // hold even the picture's size.
  const auto path = dir.write("bad.jpg", std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xC0, 0, 3, 1});
  EXPECT_EQ(decode_image(kNoTools, path, SourceKind::Jpeg, false).error(), ConversionError::corrupt());
}

// Some writers leave a byte or two between the header's segments; libjpeg
// warns and skips them, and every pixel is still there.
TEST(DecodeImageJpeg, StrayBytesBetweenHeaderSegmentsDecodeWhole) {
  TempDir dir;
  const auto picture = testing::busy_picture(32, 16);
  const auto whole = testing::make_rgb_jpeg(32, 16, picture.samples, 90);
  const std::uint8_t dqt[] = {0xFF, 0xDB};
  // Finds the first quantisation table marker. The zeros go directly in front of it, between two
  // segments, so neither segment's contents nor its length changes. When nothing is found the
  // search gives end(), which the assertion catches.
  const auto at = std::ranges::search(whole, dqt).begin();
  ASSERT_NE(at, whole.end());
  std::vector<std::uint8_t> stray(whole.begin(), at);
  stray.insert(stray.end(), {0x00, 0x00});
  stray.insert(stray.end(), at, whole.end());

  const auto expected = decode_image(kNoTools, dir.write("whole.jpg", whole), SourceKind::Jpeg, false);
  const auto decoded = decode_image(kNoTools, dir.write("stray.jpg", stray), SourceKind::Jpeg, false);
  ASSERT_TRUE(expected.has_value());
  ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
  // JPEG is lossy, so the reference is the decoded clean file and not the original picture. Both
  // files carry the same tables and coded data, and so must give identical samples.
  EXPECT_EQ(decoded->image.samples8(), expected->image.samples8());
}

// --- GIF and WEBP ------------------------------------------------------

TEST(DecodeImageGif, AnimatedGifGivesItsFirstFrameWithoutANote) {
  TempDir dir;
  const auto path = dir.write("a.gif", make_animated_gif());
  const auto decoded = decode_image(kNoTools, path, SourceKind::Gif, false);
  ASSERT_TRUE(decoded.has_value());
  std::vector<std::uint8_t> red;
  // Four by two makes eight pixels. The layout is RGBA with alpha 255 although this GIF declares
  // no transparent colour.
  for (int i = 0; i < 8; ++i) red.insert(red.end(), {255, 0, 0, 255});
  EXPECT_EQ(decoded->image, (WorkingImage{4, 2, PixelLayout::RGBA8, red}));
  EXPECT_TRUE(decoded->notes.empty());
}

// A 2 × 1 frame at (1, 1) on a 3 × 2 screen; colour 1 is transparent.
std::vector<std::uint8_t> make_offset_gif() {
  std::vector<std::uint8_t> bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, write_gif_bytes, &error);
  GifColorType colours[2] = {{0, 255, 0}, {9, 9, 9}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, 3, 2, 1, 0, map);
  GraphicsControlBlock control{};
  // Index 1, the gray 9, 9, 9, becomes the transparent colour. The rest of the control block stays
  // zero.
  control.TransparentColor = 1;
  GifByteType extension[4];
  const auto length = EGifGCBToExtension(&control, extension);
  // A graphics control extension applies to the image that follows it, so it has to be written
  // before the image descriptor. Afterwards it would no longer affect this frame.
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
  EGifPutImageDesc(gif, 1, 1, 2, 1, false, nullptr);
  GifPixelType line[2] = {0, 1};
  EGifPutLine(gif, line, 2);
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return bytes;
}

TEST(DecodeImageGif, FrameSitsOnATransparentCanvasAndKeepsItsTransparentColour) {
  TempDir dir;
  const auto path = dir.write("o.gif", make_offset_gif());
  const auto decoded = decode_image(kNoTools, path, SourceKind::Gif, false);
  ASSERT_TRUE(decoded.has_value());
  // The canvas starts as transparent black. The frame's first pixel lands at column 1, row 1,
  // which is byte (1 * 3 + 1) * 4 = 16, so its green is byte 17 and its alpha byte 19. The second
  // pixel is the transparent one and stays all zero, without a trace of 9, 9, 9.
  std::vector<std::uint8_t> expected(3 * 2 * 4, 0);
  expected[(1 * 3 + 1) * 4 + 1] = 255;
  expected[(1 * 3 + 1) * 4 + 3] = 255;
  EXPECT_EQ(decoded->image, (WorkingImage{3, 2, PixelLayout::RGBA8, expected}));
}

TEST(DecodeImageJpeg, CmykIsTurnedIntoRgb) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error handler must be in place before jpeg_create_compress, which may already report
  // through it. The default handler ends the process on a fatal error.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = 16;
  cinfo.image_height = 8;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  // jpeg_set_defaults picks the file's colour space from in_color_space, so that has to be set
  // first. Quality comes after it, or the defaults would overwrite the setting.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Adobe's inverted CMYK: 255 is no ink. Left half white, right half magenta.
  std::vector<std::uint8_t> row;
  // The right half has 0 in the magenta channel, which is full ink in the inverted form, and 255
  // elsewhere. As RGB that is 255, 0, 255. A reader that missed the inversion would give very
  // different colours in both halves.
  for (int x = 0; x < 16; ++x) row.insert(row.end(), {255, static_cast<std::uint8_t>(x < 8 ? 255 : 0), 255, 255});
  for (int y = 0; y < 8; ++y) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  TempDir dir;
  const auto path = dir.write("cmyk.jpg", std::vector<std::uint8_t>(out, out + size));
  // Destroying the compressor does not release the buffer that jpeg_mem_dest allocated. The bytes
  // are already on disk at this point, so the buffer can be freed separately.
  jpeg_destroy_compress(&cinfo);
  std::free(out);

  const auto decoded = decode_image(kNoTools, path, SourceKind::Jpeg, false);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->image.layout, PixelLayout::RGB8);
  const auto& s = decoded->image.samples8();
  // Reads row 4 of the 16-wide picture. Columns 2 and 13 lie away from the colour edge, where
  // rounding at quality 100 stays small.
  const auto at = [&](int x, int c) { return static_cast<int>(s[static_cast<std::size_t>(4 * 16 + x) * 3 + c]); };
  EXPECT_GT(at(2, 0), 245);
  EXPECT_GT(at(2, 1), 245);
  EXPECT_GT(at(2, 2), 245);
  EXPECT_GT(at(13, 0), 245);
  EXPECT_LT(at(13, 1), 10);
  EXPECT_GT(at(13, 2), 245);
}

TEST(DecodeImageWebp, StillLosslessPictureWithAndWithoutAlpha) {
  TempDir dir;
  // The partly transparent pixel has alpha 128 and not 0 because the simple lossless encoder does
  // not preserve colour under fully transparent pixels, which would spoil an exact comparison.
  const std::vector<std::uint8_t> rgba = {10, 20, 30, 128, 40, 50, 60, 255};
  std::uint8_t* out = nullptr;
  // The fourth argument is the row stride in bytes, 2 pixels of 4 bytes here and of 3 bytes in the
  // RGB call. libwebp allocates the output, so it goes back through WebPFree before the pointer is
  // used again.
  std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), 2, 1, 8, &out);
  const auto with_alpha = dir.write("a.webp", std::vector<std::uint8_t>(out, out + size));
  WebPFree(out);
  const std::vector<std::uint8_t> rgb = {10, 20, 30, 40, 50, 60};
  size = WebPEncodeLosslessRGB(rgb.data(), 2, 1, 6, &out);
  const auto opaque = dir.write("o.webp", std::vector<std::uint8_t>(out, out + size));
  WebPFree(out);

  auto decoded = decode_image(kNoTools, with_alpha, SourceKind::Webp, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image, (WorkingImage{2, 1, PixelLayout::RGBA8, rgba}));
  decoded = decode_image(kNoTools, opaque, SourceKind::Webp, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image, (WorkingImage{2, 1, PixelLayout::RGB8, rgb}));
  EXPECT_TRUE(decoded->notes.empty());
}

TEST(DecodeImageWebp, AnimatedWebpGivesItsFirstFrameWithTheNote) {
  TempDir dir;
  const auto path = dir / "anim.webp";
  // One second of red is joined to one second of blue, so a decoder that returned the last frame
  // would give blue. ffmpeg only makes the file. The decode below runs without it.
  const auto made = run_tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=8x4:r=2:d=1", "-f", "lavfi",
                                        "-i", "color=c=blue:s=8x4:r=2:d=1", "-filter_complex", "[0][1]concat=n=2",
                                        "-c:v", "libwebp_anim", "-lossless", "1", "-loop", "0", path.string()});
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->exit_code, 0u) << made->standard_error;
  const auto decoded = decode_image(kNoTools, path, SourceKind::Webp, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, 8u);
  EXPECT_EQ(decoded->image.height, 4u);
  EXPECT_EQ(decoded->image.layout, PixelLayout::RGBA8);
  const auto& s = decoded->image.samples8();
  // Thresholds rather than exact values: the encoding is lossless, but the colour conversion ahead
  // of it may shift the red slightly.
  EXPECT_GT(s[0], 240);
  EXPECT_LT(s[2], 15);
  // An animated WebP reports that just its first frame was taken. The animated GIF above gives its
  // first frame without any note.
  EXPECT_EQ(decoded->notes, std::vector<std::string>{ANIMATED_WEBP_NOTE});
}

TEST(DecodeImageWebp, NotAWebpIsCorrupt) {
  TempDir dir;
  const auto path = dir.write("x.webp", "RIFF\x10\0\0\0WEBPVP8 \x04\0\0\0abcd");
  EXPECT_EQ(decode_image(kNoTools, path, SourceKind::Webp, false).error(), ConversionError::corrupt());
}

// --- BMP, ICO, TGA -----------------------------------------------------

TEST(DecodeImageBmp, PlainVariantsDecode) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    WorkingImage expected;
  };
  // Rows are stored bottom-up and padded to 4 bytes.
  const std::vector<Case> cases = {
      {"24-bit", make_bmp(1, 2, 24, 0, {}, {3, 2, 1, 0, 6, 5, 4, 0}),
       {1, 2, PixelLayout::RGB8, std::vector<std::uint8_t>{4, 5, 6, 1, 2, 3}}},
      {"24-bit top-down", make_bmp(1, -2, 24, 0, {}, {3, 2, 1, 0, 6, 5, 4, 0}),
       {1, 2, PixelLayout::RGB8, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}}},
      {"8-bit palette", make_bmp(2, 1, 8, 0, {30, 20, 10, 0, 60, 50, 40, 0}, {1, 0, 0, 0}),
       {2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{40, 50, 60, 10, 20, 30}}},
      {"1-bit palette", make_bmp(3, 1, 1, 0, {0, 0, 0, 0, 255, 255, 255, 0}, {0xA0, 0, 0, 0}),
       {3, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{255, 255, 255, 0, 0, 0, 255, 255, 255}}},
      {"16-bit 5-5-5", make_bmp(1, 1, 16, 0, {}, {0x1F, 0x7C, 0, 0}),
       {1, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{255, 0, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("b.bmp", c.file);
    const auto decoded = decode_image(kNoTools, path, SourceKind::Bmp, false);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->image, c.expected);
  }
}

TEST(DecodeImageBmp, DamagedBitmapIsCorruptAndFfmpegIsNotTried) {
  TempDir dir;
  // Each file breaks one rule: zero planes, 20 bytes where four rows of 12 need 48, no width, and
  // a file that ends 16 bytes into its 54 bytes of headers.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"no planes", make_bmp(1, 1, 24, 0, {}, {1, 2, 3, 0}, 0)},
      {"pixel data cut short", make_bmp(4, 4, 24, 0, {}, std::vector<std::uint8_t>(20, 0))},
      {"zero width", make_bmp(0, 1, 24, 0, {}, {1, 2, 3, 0})},
      {"header cut short", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0}},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    const auto path = dir.write("d.bmp", file);
    EXPECT_EQ(decode_image(kNoTools, path, SourceKind::Bmp, false).error(), ConversionError::corrupt());
  }
}

// Run-length compression is a variant the reader leaves to ffmpeg.
TEST(DecodeImageBmp, RunLengthBitmapGoesThroughFfmpeg) {
  TempDir dir;
  // 4 × 2, palette 0 red, 1 green: bottom row 4 × red, top row 4 × green.
  const std::vector<std::uint8_t> rle = {4, 0, 0, 0, 4, 1, 0, 1};
  const auto path = dir.write("rle.bmp", make_bmp(4, 2, 8, 1, {0, 0, 255, 0, 0, 255, 0, 0}, rle));
  EXPECT_EQ(decode_image(kNoTools, path, SourceKind::Bmp, false).error(), ConversionError::engine_missing());
  const auto decoded = decode_image(path, SourceKind::Bmp, false);
  ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
  // ffmpeg reports a palette (pal8), which counts as having alpha.
  std::vector<std::uint8_t> expected;
  // The first row in the file is the bottom one, so the decoded picture starts with green.
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {0, 255, 0, 255});
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {255, 0, 0, 255});
  EXPECT_EQ(decoded->image, (WorkingImage{4, 2, PixelLayout::RGBA8, expected}));
}

TEST(DecodeImageIco, PicksTheLargestEntryAndAppliesTheAndMask) {
  TempDir dir;
  // Entry 1: a 1 × 1 PNG. Entry 2: a 2 × 1 24-bit bitmap whose AND mask
  // hides its second pixel.
  const auto png = make_png(1, 1, 2, 8, {9, 9, 9});
  // An icon's bitmap states twice its real height, because the AND mask is counted as well. The
  // height of 2 passed here therefore describes a picture of 2 × 1. Its row is 6 bytes and padded
  // to 8.
  std::vector<std::uint8_t> dib = make_bmp(2, 2, 24, 0, {}, {3, 2, 1, 6, 5, 4, 0, 0});
  dib.erase(dib.begin(), dib.begin() + 14);  // an icon's bitmap has no file header
  // 0x40 is binary 01 in its top two bits: the first pixel shows and the second is masked out.
  // Mask rows are padded to 4 bytes like pixel rows.
  dib.insert(dib.end(), {0x40, 0, 0, 0});     // AND mask row
  std::vector<std::uint8_t> ico = {0, 0, 1, 0, 2, 0};
  // A directory entry is 16 bytes: width, height, colour count, a reserved byte, planes, bits per
  // pixel, then size and offset as 32-bit little-endian numbers.
  auto entry = [&](std::uint8_t w, std::uint8_t h, std::size_t size, std::size_t offset) {
    ico.insert(ico.end(), {w, h, 0, 0, 1, 0, 24, 0});
    for (int i = 0; i < 4; ++i) ico.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    for (int i = 0; i < 4; ++i) ico.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  };
  // Offsets count from the start of the file. The header takes 6 bytes and the two entries 32, so
  // the PNG begins at 38 and the bitmap right behind it. The images must be appended in this same
  // order.
  entry(1, 1, png.size(), 6 + 32);
  entry(2, 1, dib.size(), 6 + 32 + png.size());
  ico.insert(ico.end(), png.begin(), png.end());
  ico.insert(ico.end(), dib.begin(), dib.end());
  const auto path = dir.write("i.ico", ico);
  const auto decoded = decode_image(kNoTools, path, SourceKind::Ico, false);
  ASSERT_TRUE(decoded.has_value());
  // The masked pixel gets alpha 0 but keeps its colour 4, 5, 6.
  EXPECT_EQ(decoded->image, (WorkingImage{2, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 0}}));
}

TEST(DecodeImageTga, UncompressedAndRunLengthTrueColour) {
  TempDir dir;
  // 2 × 1, 24 bits, origin top-left (descriptor bit 5).
  std::vector<std::uint8_t> plain = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0x20, 3, 2, 1, 6, 5, 4};
  // Type 10 is the run-length form of type 2. In 0x81 the high bit marks a run and the low seven
  // bits hold the count less one, so the one BGR triple fills both pixels.
  std::vector<std::uint8_t> rle = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0x20, 0x81, 3, 2, 1};
  for (const auto& [name, file, expected] :
       {std::tuple{"plain", plain, std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}},
        std::tuple{"run-length", rle, std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3}}}) {
    SCOPED_TRACE(name);
    const auto path = dir.write("t.tga", file);
    const auto decoded = decode_image(kNoTools, path, SourceKind::Tga, false);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->image, (WorkingImage{2, 1, PixelLayout::RGB8, expected}));
  }
}

// An 18-byte TGA header and what follows it.
std::vector<std::uint8_t> tga(std::uint8_t type, std::uint16_t width, std::uint16_t height, std::uint8_t bits,
                              std::uint8_t descriptor, const std::vector<std::uint8_t>& rest,
                              const std::vector<std::uint8_t>& map = {}, std::uint8_t map_bits = 0) {
  // Counts entries by whole bytes: a 6-byte map of 24-bit colours has 6 / 3 = 2. With map_bits at
  // 0 the divisor would be 7 / 8 = 0, so that case must be answered before the division.
  const auto entries = static_cast<std::uint16_t>(map_bits == 0 ? 0 : map.size() / ((map_bits + 7) / 8));
  std::vector<std::uint8_t> file = {0, static_cast<std::uint8_t>(map.empty() ? 0 : 1), type, 0, 0,
                                    static_cast<std::uint8_t>(entries), static_cast<std::uint8_t>(entries >> 8),
                                    map_bits, 0, 0, 0, 0, static_cast<std::uint8_t>(width),
                                    static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(height),
                                    static_cast<std::uint8_t>(height >> 8), bits, descriptor};
  // The colour map sits between the header and the pixels.
  file.insert(file.end(), map.begin(), map.end());
  file.insert(file.end(), rest.begin(), rest.end());
  return file;
}

TEST(DecodeImageTga, EveryStoredFormatDecodes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    WorkingImage expected;
  };
  // Descriptor bit 0x20 means top row first, 0x10 right to left, and the low four bits count the
  // alpha bits, so 0x28 is top-down with 8 of them. In the 16-bit case 0x7C00 is pure red and
  // 0x001F pure blue. In the last case 0x82 repeats 9 three times over rows two pixels wide, so
  // the run continues into the second row, and 0x00 introduces the single literal 4.
  const std::vector<Case> cases = {
      {"bottom-up rows", tga(2, 1, 2, 24, 0, {3, 2, 1, 6, 5, 4}),
       {1, 2, PixelLayout::RGB8, std::vector<std::uint8_t>{4, 5, 6, 1, 2, 3}}},
      {"right to left", tga(2, 2, 1, 24, 0x30, {3, 2, 1, 6, 5, 4}),
       {2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{4, 5, 6, 1, 2, 3}}},
      {"32 bits with alpha", tga(2, 1, 1, 32, 0x28, {3, 2, 1, 128}),
       {1, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{1, 2, 3, 128}}},
      {"16 bits 5-5-5", tga(2, 2, 1, 16, 0x20, {0x00, 0x7C, 0x1F, 0x00}),
       {2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255}}},
      {"colour-mapped", tga(1, 2, 1, 8, 0x20, {1, 0}, {30, 20, 10, 60, 50, 40}, 24),
       {2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{40, 50, 60, 10, 20, 30}}},
      {"gray", tga(3, 2, 1, 8, 0x20, {7, 200}),
       {2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{7, 7, 7, 200, 200, 200}}},
      {"gray and alpha", tga(3, 1, 1, 16, 0x28, {7, 99}),
       {1, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{7, 7, 7, 99}}},
      {"a run across rows", tga(11, 2, 2, 8, 0x20, {0x82, 9, 0x00, 4}),
       {2, 2, PixelLayout::RGB8, std::vector<std::uint8_t>{9, 9, 9, 9, 9, 9, 9, 9, 9, 4, 4, 4}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("t.tga", c.file);
    const auto decoded = decode_image(kNoTools, path, SourceKind::Tga, false);
    ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
    EXPECT_EQ(decoded->image, c.expected);
  }
}

// ffmpeg's encoder writes run-length TGA with an origin at the bottom:
// read back, every pixel is the one written.
TEST(DecodeImageTga, FfmpegsFilesReadBackExactly) {
  TempDir dir;
  std::vector<std::uint8_t> rgba;
  // Colours change from pixel to pixel and alpha cycles through 0, 100 and 200, so channel order,
  // row order and colour under transparent pixels are all put to the test. The odd width of 37
  // would show up any row padding mistake.
  for (std::uint32_t i = 0; i < 37 * 23; ++i) {
    const auto v = static_cast<std::uint8_t>(i % 7 == 0 ? 40 : (i * 13) % 251);
    rgba.insert(rgba.end(), {v, static_cast<std::uint8_t>(255 - v), 77, static_cast<std::uint8_t>(i % 3 * 100)});
  }
  const auto raw_path = dir.write("p.rgba", rgba);
  for (const auto& [pix_fmt, layout] : {std::pair{"bgra", PixelLayout::RGBA8}, {"bgr24", PixelLayout::RGB8}}) {
    SCOPED_TRACE(pix_fmt);
    const auto path = dir / "f.tga";
    // Raw input has no header, so its pixel format and size have to be stated. The -y lets the
    // second round overwrite the file of the first.
    const auto made = run_tool("ffmpeg", {"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "37x23",
                                          "-i", raw_path.string(), "-pix_fmt", pix_fmt, path.string()});
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(made->exit_code, 0u) << made->standard_error;
    const auto decoded = decode_image(kNoTools, path, SourceKind::Tga, false);
    ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      // The expected picture takes 4 of every 4 source bytes for RGBA, or the first 3 for RGB,
      // since bgr24 drops the alpha.
      expected.insert(expected.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i),
                      rgba.begin() + static_cast<std::ptrdiff_t>(i + (layout == PixelLayout::RGBA8 ? 4 : 3)));
    }
    EXPECT_EQ(decoded->image, (WorkingImage{37, 23, layout, expected}));
  }
}

TEST(DecodeImageTga, CutShortOrInconsistentIsCorrupt) {
  // Worked examples: 2 × 2 pixels of 3 bytes need 12 and get 9. The map has two entries, so index
  // 2 is one past its end. The claimed 65535 × 65535 picture would need about 16 GiB, yet the
  // answer is corrupt and not the size limit's message, because a handful of bytes cannot fill it.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"pixels cut short", tga(2, 2, 2, 24, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"runs cut short", tga(10, 4, 4, 24, 0, {0x83, 1, 2, 3, 0x83, 4, 5})},
      {"header cut short", {0, 0, 2, 0, 0, 0, 0}},
      {"colour index outside the map", tga(1, 1, 1, 8, 0, {2}, {1, 2, 3, 4, 5, 6}, 24)},
      {"no size", tga(2, 0, 1, 24, 0, {})},
      {"24-bit gray", tga(3, 1, 1, 24, 0, {1, 2, 3})},
      {"a claimed size far beyond the file", tga(10, 65535, 65535, 32, 0, {0xFF, 1, 2, 3, 4})},
  };
  TempDir dir;
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    const auto path = dir.write("d.tga", file);
    // Corrupt, where a hand-over to ffmpeg would have given engine_missing.
    EXPECT_EQ(decode_image(kNoTools, path, SourceKind::Tga, false).error(), ConversionError::corrupt());
  }
}

// --- TIFF --------------------------------------------------------------

TEST(DecodeImageTiff, TagsBecomeAnExifBlockAndTheOrientationTurns) {
  struct Case {
    const char* name;
    TiffTags tags;
    std::uint32_t width;
    std::uint32_t height;
    std::string order;
    // Empty when the file has no tag worth recording. Then no block may be made up.
    std::optional<std::vector<std::uint8_t>> exif;
  };
  const std::vector<BasicExifPair> make = {{271, "Acme"}};
  // TIFF keeps these values in its own tags, so the expected EXIF block is a newly built one. Once
  // the pixels are turned it says orientation 1. A Make text without an orientation gives a block
  // without one.
  const std::vector<Case> cases = {
      {"only orientation 8", {8, std::nullopt, std::nullopt}, 2, 3, "CFBEAD", build_exif({}, 1)},
      {"a Make text and no orientation", {std::nullopt, "Acme", std::nullopt}, 3, 2, "ABCDEF",
       build_exif(make, std::nullopt)},
      {"neither", {}, 3, 2, "ABCDEF", std::nullopt},
      {"both", {6, "Acme", std::nullopt}, 2, 3, "DAEBFC", build_exif(make, 1)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "t.tif";
    write_tiff(path, c.tags);
    const auto decoded = decode_image(kNoTools, path, SourceKind::Tiff, false);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->image, (WorkingImage{c.width, c.height, PixelLayout::RGB8, lettered(c.order)}));
    EXPECT_EQ(decoded->exif, c.exif);
    EXPECT_FALSE(decoded->icc_profile);
  }
}

TEST(DecodeImageTiff, ProfileIsTag34675) {
  TempDir dir;
  const std::vector<std::uint8_t> profile(200, 0x33);
  const auto path = dir / "icc.tif";
  write_tiff(path, {std::nullopt, std::nullopt, profile});
  const auto decoded = decode_image(kNoTools, path, SourceKind::Tiff, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->icc_profile, profile);
}

// A TIFF of any sample layout: `rows` are the stored scanlines (one per
// plane and row for separate planes, planes first).
struct TiffPixels {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  std::uint16_t bits;
  std::uint16_t sample_format;
  std::uint16_t samples_per_pixel;
  std::uint16_t photometric;
  std::uint16_t planar;
  std::vector<std::uint8_t> data;  // all scanlines, planes one after another when separate
  // Left empty by the case that is expected to fail. expect_tiffs_decode dereferences it, so every
  // case passed there has to fill it in.
  std::optional<WorkingImage> expected;
  std::uint32_t tile = 0;  // tile side, 0 for strips
  std::uint16_t orientation = 1;
  std::vector<std::uint16_t> extra_samples = {};  // none given: unassociated alpha when there is an extra sample
};

template <class T>
std::vector<std::uint8_t> raw(const std::vector<T>& values) {
  // Copies the samples in the host's byte order. That is what libtiff expects from a caller, and a
  // file opened with plain w is written in that order too.
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

void write_tiff_pixels(const std::filesystem::path& path, const TiffPixels& t) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, t.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, t.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, t.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, t.sample_format);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, t.samples_per_pixel);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, t.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, t.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, t.orientation);
  const bool rgb_like = t.photometric == PHOTOMETRIC_RGB;
  if (!t.extra_samples.empty()) {
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(t.extra_samples.size()), t.extra_samples.data());
  } else if (t.samples_per_pixel > (rgb_like ? 3 : 1)) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  // A colour map needs 2 to the power of the bit depth entries in each channel, hence 256 for the
  // 8-bit palette cases. Entry 0 is full red, entry 1 full blue and the rest black.
  std::vector<std::uint16_t> map(256, 0);
  if (t.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<std::uint16_t> red = map, green = map, blue = map;
    red[0] = 65535;
    blue[1] = 65535;
    TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  const bool separate = t.planar == PLANARCONFIG_SEPARATE;
  const std::size_t planes = separate ? t.samples_per_pixel : 1;
  // A separate plane holds one sample per pixel in each row, an interleaved row holds them all.
  // Two 16-bit pixels with four samples give 2 * 4 * 16 / 8 = 16 bytes. The result must come out
  // in whole bytes.
  const std::size_t row_bytes = t.width * (separate ? 1 : t.samples_per_pixel) * t.bits / 8;
  if (t.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, t.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, t.tile);
    const std::size_t pixel = t.samples_per_pixel * t.bits / 8;
    // Writes a single row of tiles, so the height may not exceed the tile side, and pixels must be
    // interleaved. For a width of 20 and a side of 16, the second tile takes just columns 16 to 19
    // and its remaining columns stay zero, because tiles are always stored at full size.
    for (std::uint32_t x0 = 0; x0 < t.width; x0 += t.tile) {
      std::vector<std::uint8_t> tile(t.tile * t.tile * pixel, 0);
      for (std::uint32_t y = 0; y < t.height; ++y) {
        for (std::uint32_t x = x0; x < std::min(t.width, x0 + t.tile); ++x) {
          std::memcpy(tile.data() + (y * t.tile + (x - x0)) * pixel, t.data.data() + (y * t.width + x) * pixel, pixel);
        }
      }
      TIFFWriteTile(tif, tile.data(), x0, 0, 0, 0);
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    // The rows of one plane lie together, so row y of a plane starts at (plane * height + y) *
    // row_bytes. For interleaved data there is one plane and this is simply the row number.
    for (std::size_t plane = 0; plane < planes; ++plane) {
      for (std::uint32_t y = 0; y < t.height; ++y) {
        std::vector<std::uint8_t> row(t.data.begin() + static_cast<std::ptrdiff_t>((plane * t.height + y) * row_bytes),
                                      t.data.begin() + static_cast<std::ptrdiff_t>((plane * t.height + y + 1) * row_bytes));
        TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(plane));
      }
    }
  }
  TIFFClose(tif);
}

// Decodes without ffmpeg, so each case must be handled by the built-in reader. The first failing
// assertion leaves the function, and the trace gives the name of the case.
void expect_tiffs_decode(const std::vector<TiffPixels>& cases) {
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "s.tif";
    write_tiff_pixels(path, c);
    const auto decoded = decode_image(kNoTools, path, SourceKind::Tiff, false);
    ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
    EXPECT_EQ(decoded->image, *c.expected);
  }
}

TEST(DecodeImageTiff, SampleLayoutsKeepTheirDepth) {
  std::vector<std::uint8_t> tiled;
  std::vector<std::uint8_t> tiled_expected;
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 20; ++x) {
      // Each pixel holds its own column and row, so a tile put in the wrong place, or padding that
      // leaks into the picture, changes the result.
      tiled.insert(tiled.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7});
    }
  }
  tiled_expected = tiled;
  // In the separate planes case the data is red 1, 4, green 2, 5, blue 3, 6, which interleaves to
  // 1 to 6. Floats scale by 65535 with rounding: 0.5 gives 32767.5 and so 32768, 0.25 gives 16384.
  // Values outside 0 to 1 are clamped, so 2.0 becomes 65535 and -1.0 becomes 0. Orientation 2
  // mirrors left and right, which swaps the two palette colours.
  const std::vector<TiffPixels> cases = {
      {"16-bit RGBA", 2, 1, 16, SAMPLEFORMAT_UINT, 4, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
       raw(std::vector<std::uint16_t>{1, 2, 3, 65534, 4, 5, 6, 7}),
       WorkingImage{2, 1, PixelLayout::RGBA16, std::vector<std::uint16_t>{1, 2, 3, 65534, 4, 5, 6, 7}}},
      {"16-bit RGB in separate planes", 2, 1, 16, SAMPLEFORMAT_UINT, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE,
       raw(std::vector<std::uint16_t>{1, 4, 2, 5, 3, 6}),
       WorkingImage{2, 1, PixelLayout::RGB16, std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}}},
      {"16-bit gray", 2, 1, 16, SAMPLEFORMAT_UINT, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG,
       raw(std::vector<std::uint16_t>{300, 60000}),
       WorkingImage{2, 1, PixelLayout::RGB16, std::vector<std::uint16_t>{300, 300, 300, 60000, 60000, 60000}}},
      {"32-bit float becomes 16-bit", 2, 1, 32, SAMPLEFORMAT_IEEEFP, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
       raw(std::vector<float>{0.5F, 1.0F, 0.0F, 0.25F, 2.0F, -1.0F}),
       WorkingImage{2, 1, PixelLayout::RGB16, std::vector<std::uint16_t>{32768, 65535, 0, 16384, 65535, 0}}},
      {"8-bit white is zero", 2, 1, 8, SAMPLEFORMAT_UINT, 1, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, {0, 255},
       WorkingImage{2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{255, 255, 255, 0, 0, 0}}},
      {"palette through the RGBA conversion", 2, 1, 8, SAMPLEFORMAT_UINT, 1, PHOTOMETRIC_PALETTE,
       PLANARCONFIG_CONTIG, {0, 1}, WorkingImage{2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255}}},
      {"palette mirrored by its orientation", 2, 1, 8, SAMPLEFORMAT_UINT, 1, PHOTOMETRIC_PALETTE,
       PLANARCONFIG_CONTIG, {0, 1}, WorkingImage{2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{0, 0, 255, 255, 0, 0}},
       0, 2},
      {"tiled", 20, 2, 8, SAMPLEFORMAT_UINT, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, tiled,
       WorkingImage{20, 2, PixelLayout::RGB8, tiled_expected}, 16},
  };
  expect_tiffs_decode(cases);
}

// Premultiplied alpha becomes straight; only a sample that says it is alpha
// gives alpha to a gray picture.
TEST(DecodeImageTiff, AlphaIsStraightAndComesOnlyFromAnAlphaSample) {
  constexpr std::uint16_t ASSOC = EXTRASAMPLE_ASSOCALPHA;
  constexpr std::uint16_t UNASS = EXTRASAMPLE_UNASSALPHA;
  constexpr std::uint16_t OTHER = EXTRASAMPLE_UNSPECIFIED;
  // Straight colour is the stored colour times the maximum divided by alpha, rounded: 128 * 255 /
  // 128 = 255, and for the gray case 50 * 255 / 100 = 127.5, so 128. With alpha 0 there is nothing
  // to divide by and the pixel stays zero. In the case with two extra samples the unspecified 7 is
  // skipped and the 200 behind it becomes the alpha.
  const std::vector<TiffPixels> cases = {
      {"premultiplied 8-bit RGBA", 2, 1, 8, SAMPLEFORMAT_UINT, 4, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
       {128, 0, 0, 128, 0, 0, 0, 0},
       WorkingImage{2, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{255, 0, 0, 128, 0, 0, 0, 0}}, 0, 1, {ASSOC}},
      {"premultiplied 16-bit RGBA", 1, 1, 16, SAMPLEFORMAT_UINT, 4, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG,
       raw(std::vector<std::uint16_t>{16384, 32768, 0, 32768}),
       WorkingImage{1, 1, PixelLayout::RGBA16, std::vector<std::uint16_t>{32768, 65535, 0, 32768}}, 0, 1, {ASSOC}},
      {"premultiplied gray", 1, 1, 8, SAMPLEFORMAT_UINT, 2, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, {50, 100},
       WorkingImage{1, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{128, 128, 128, 100}}, 0, 1, {ASSOC}},
      {"gray with an unspecified extra sample", 2, 1, 8, SAMPLEFORMAT_UINT, 2, PHOTOMETRIC_MINISBLACK,
       PLANARCONFIG_CONTIG, {10, 0, 20, 0},
       WorkingImage{2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{10, 10, 10, 20, 20, 20}}, 0, 1, {OTHER}},
      {"gray whose second extra sample is alpha", 1, 1, 8, SAMPLEFORMAT_UINT, 3, PHOTOMETRIC_MINISBLACK,
       PLANARCONFIG_CONTIG, {10, 7, 200},
       WorkingImage{1, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{10, 10, 10, 200}}, 0, 1, {OTHER, UNASS}},
      {"straight alpha stays", 1, 1, 8, SAMPLEFORMAT_UINT, 4, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, {128, 0, 0, 128},
       WorkingImage{1, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{128, 0, 0, 128}}, 0, 1, {UNASS}},
      // Through libtiff's RGBA conversion, which premultiplies on its own.
      {"straight alpha through the RGBA conversion", 1, 1, 8, SAMPLEFORMAT_VOID, 4, PHOTOMETRIC_RGB,
       PLANARCONFIG_CONTIG, {255, 0, 0, 128},
       WorkingImage{1, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{255, 0, 0, 128}}, 0, 1, {UNASS}},
  };
  expect_tiffs_decode(cases);
}

// 64-bit float is a variant the reader leaves to ffmpeg, which cannot
// decode it either: its error comes back, not Unsupported.
TEST(DecodeImageTiff, RefusedVariantThatFfmpegCannotDecodeEitherFailsWithFfmpegsError) {
  TempDir dir;
  const auto path = dir / "d.tif";
  // Two pixels of three complex samples need 12 floats, 48 bytes in the one row. No expected image
  // is given because none can come out.
  write_tiff_pixels(path, {"complex float", 2, 1, 64, SAMPLEFORMAT_COMPLEXIEEEFP, 3, PHOTOMETRIC_RGB,
                           PLANARCONFIG_CONTIG, raw(std::vector<float>(12, 0.5F)), std::nullopt});
  EXPECT_EQ(decode_image(kNoTools, path, SourceKind::Tiff, false).error(), ConversionError::engine_missing());
  const auto result = decode_image(path, SourceKind::Tiff, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error(), ConversionError::unsupported());
}

TEST(DecodeImageTiff, DamagedFileIsCorrupt) {
  TempDir dir;
  // The first file's directory offset is 8, exactly where the file ends. The second points to
  // 65535, far beyond it.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"header only", {'I', 'I', 42, 0, 8, 0, 0, 0}},
      {"directory past the end", {'I', 'I', 42, 0, 0xFF, 0xFF, 0, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto path = dir.write("d.tif", bytes);
    EXPECT_EQ(decode_image(kNoTools, path, SourceKind::Tiff, false).error(), ConversionError::corrupt());
  }
}

// --- errors ------------------------------------------------------------

TEST(DecodeImage, UnreadableSourceIsIoForEveryKindThatReadsTheFile) {
  TempDir dir;
  for (const SourceKind kind : {SourceKind::Png, SourceKind::Jpeg, SourceKind::Webp, SourceKind::Tiff, SourceKind::Heif,
                                SourceKind::Avif, SourceKind::Gif, SourceKind::Bmp, SourceKind::Ico, SourceKind::Tga}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // The path is never created. The missing file must be noticed before the search for ffmpeg, or
    // kinds that depend on the tool would answer engine_missing here.
    const auto result = decode_image(kNoTools, dir / "gone", kind, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ConversionError::Kind::Io);
    EXPECT_EQ(result.error().system_error().kind(), platform::ErrorKind::NotFound);
  }
}

TEST(MapImageError, EachCategoryHasItsConversionError) {
  // Three categories get a fixed error and drop the reader's text, while Limits also has a fixed
  // message of its own. Encoding and Parameter pass their text through. Io counts as corrupt here,
  // as it comes from reading the picture's data. A file that cannot be opened is reported as Io by
  // decode_image instead.
  const std::vector<std::pair<ImageError, ConversionError>> cases = {
      {{ImageErrorCategory::Decoding, "x"}, ConversionError::corrupt()},
      {{ImageErrorCategory::Io, "x"}, ConversionError::corrupt()},
      {{ImageErrorCategory::Limits, "x"}, ConversionError::failed("la imagen es demasiado grande")},
      {{ImageErrorCategory::Unsupported, "x"}, ConversionError::unsupported()},
      {{ImageErrorCategory::Encoding, "bad quality"}, ConversionError::failed("bad quality")},
      {{ImageErrorCategory::Parameter, "wrong size"}, ConversionError::failed("wrong size")},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(map_image_error(error), expected);
}

TEST(CheckedBufferSize, RefusesOverflowAndSizesAboveTheLimit) {
  // 32768 × 32768 × 4 is exactly 4294967296, so a size equal to the limit is still accepted. One
  // more row adds 131072 bytes and is refused.
  EXPECT_EQ(checked_buffer_size(32768, 32768, 4, 1, IMAGE_DECODE_LIMIT), std::size_t{4294967296});
  EXPECT_EQ(checked_buffer_size(32768, 32769, 4, 1, IMAGE_DECODE_LIMIT).error().category,
            ImageErrorCategory::Limits);
  // This product does not fit in 64 bits: 2^32 times 2^32 alone wraps to 0. The limit is set to
  // the largest value so that only the overflow check can refuse it.
  EXPECT_EQ(checked_buffer_size(1ULL << 32, 1ULL << 32, 4, 2, ~0ULL).error().category, ImageErrorCategory::Limits);
  // An empty picture needs no bytes and is not an error at this level. Refusing a zero width is
  // left to the readers, as the BMP and TGA cases show.
  EXPECT_EQ(checked_buffer_size(0, 5, 4, 1, 10), std::size_t{0});
}

TEST(DecodeImage, TooLargeForTheAllocationLimitFailsWithTheText) {
  TempDir dir;
  // A 24-bit bitmap that claims 70000 × 70000 pixels needs more than 4 GiB.
  const auto path = dir.write("big.bmp", make_bmp(70000, 70000, 24, 0, {}, {1, 2, 3, 0}));
  EXPECT_EQ(decode_image(kNoTools, path, SourceKind::Bmp, false).error(),
            ConversionError::failed("la imagen es demasiado grande"));
}

}  // namespace
}  // namespace velmarind::engine::raster
