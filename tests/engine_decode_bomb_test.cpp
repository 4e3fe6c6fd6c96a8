// Tiny files that claim enormous pictures: each is refused by the size it
// claims before anything of that size is asked for. This executable puts
// its own malloc in front of glibc's to see the largest request (not under
// the sanitizers, which bring their own).
#include "engine/raster/decode_image.hpp"

#include <gtest/gtest.h>

#include <webp/encode.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/raster/container_chunks.hpp"
#include "engine/tools.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The replacements below are left out under AddressSanitizer, and with them the reset and the size
// check inside the test; the checks on the error still run.
#define VELMARIND_COUNTS_ALLOCATIONS 0
#else
#define VELMARIND_COUNTS_ALLOCATIONS 1
#endif

#if VELMARIND_COUNTS_ALLOCATIONS
namespace {
// Constant-initialised, so it is ready for allocations made before main, and atomic because any
// thread may allocate.
std::atomic<std::size_t> largest_request{0};

// Keeps the maximum without a lock: a failed exchange reloads seen, so the loop ends once this
// size is stored or another thread has stored one at least as large. It runs inside malloc, so it
// must not allocate, or it would call itself.
void note(std::size_t size) {
  std::size_t seen = largest_request.load(std::memory_order_relaxed);
  while (size > seen && !largest_request.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
}  // namespace

extern "C" {
// These are glibc's own entry points. Calling them avoids recursing into the replacements, and
// since every block still comes from glibc's heap, its free needs no replacement.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
  note(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  // A product that would wrap is recorded as SIZE_MAX; otherwise an overflowing request would look
  // like a small one. The test for zero guards the division.
  note(size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  note(size);
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  note(size);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
// Reports failure through its return value and leaves *out untouched then, as POSIX callers
// expect. The size is noted inside memalign.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace velmarind::engine {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// ConversionError itself.
void PrintTo(const ConversionError& error, std::ostream* out) {
  *out << "ConversionError kind " << static_cast<int>(error.kind()) << " \"" << error.text() << "\"";
}
}  // namespace velmarind::engine

namespace velmarind::engine::raster {
namespace {

using Bytes = std::vector<std::uint8_t>;
using velmarind::testing::TempDir;

const ToolSearch kNoTools{std::nullopt, "/nonexistent"};
// 64 MiB, far above what these tiny files need and far below what they claim.
constexpr std::size_t MODEST = 64u << 20;

void put_be32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Lowest byte first, at most 4 bytes, since a larger count would shift by 32 or more. Higher bits
// are dropped silently: 3 bytes hold values up to 16,777,215.
void put_le(Bytes& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An 8-bit RGB PNG header of any size, with a few bytes of image data.
Bytes claimed_png(std::uint32_t width, std::uint32_t height, std::vector<PngChunk> extra = {}) {
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // These five bytes complete the 13 that IHDR must have, after two 4-byte sizes.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  std::vector<PngChunk> chunks = {{"IHDR", ihdr}};
  for (auto& c : extra) chunks.push_back(std::move(c));
  chunks.push_back({"IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}});
  chunks.push_back({"IEND", {}});
  return join_png(chunks).value();
}

// A PNG whose text chunk says it is two gigabytes long.
Bytes png_with_a_huge_chunk() {
  Bytes png = claimed_png(1, 1);
  // The length field reads 0x7FFFFFF0, or 2,147,483,632, just under PNG's limit of 2^31 - 1, so
  // the number alone is legal. Only three bytes of text follow the type.
  const Bytes text = {0x7F, 0xFF, 0xFF, 0xF0, 't', 'E', 'X', 't', 'a', 0, 'b'};
  // 33 is the 8-byte signature plus IHDR's length (4), type (4), data (13) and checksum (4).
  png.insert(png.begin() + 33, text.begin(), text.end());  // after the signature and IHDR
  return png;
}

// An animated WEBP of one 1 × 1 frame on a canvas of the given size.
Bytes animated_webp(std::uint32_t canvas_width, std::uint32_t canvas_height) {
  const std::uint8_t pixel[4] = {255, 0, 0, 255};
  std::uint8_t* encoded = nullptr;
  // The encoder allocates the output and the caller must release it with WebPFree, so the bytes
  // are copied into still first. The stride is 4: one pixel of 4 bytes.
  const std::size_t size = WebPEncodeLosslessRGBA(pixel, 1, 1, 4, &encoded);
  const Bytes still(encoded, encoded + size);
  WebPFree(encoded);
  const Bytes vp8l(still.begin() + 12, still.end());  // the "VP8L" chunk whole

  // The body starts at "WEBP" because the RIFF size written at the end counts everything after the
  // size field itself.
  Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put_le(body, 10, 4);
  body.insert(body.end(), {0x12, 0, 0, 0});  // animation and alpha
  // Canvas sides are stored less one in 24 bits, so 50 becomes 49 and 11,993,128 becomes
  // 11,993,127. A side of 0 would wrap to the largest value.
  put_le(body, canvas_width - 1, 3);
  put_le(body, canvas_height - 1, 3);
  body.insert(body.end(), {'A', 'N', 'I', 'M'});
  put_le(body, 6, 4);
  body.insert(body.end(), {0, 0, 0, 0, 0, 0});
  body.insert(body.end(), {'A', 'N', 'M', 'F'});
  // 16 is the frame header that follows: 6 bytes of position, 3 each for width, height and
  // duration, and 1 of flags.
  put_le(body, static_cast<std::uint32_t>(16 + vp8l.size()), 4);
  body.insert(body.end(), {0, 0, 0, 0, 0, 0});  // frame at 0, 0
  put_le(body, 0, 3);                           // 1 × 1
  put_le(body, 0, 3);
  put_le(body, 100, 3);  // duration
  body.push_back(0);
  body.insert(body.end(), vp8l.begin(), vp8l.end());
  if (body.size() % 2 != 0) body.push_back(0);
  Bytes file = {'R', 'I', 'F', 'F'};
  put_le(file, static_cast<std::uint32_t>(body.size()), 4);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// A small JPEG whose frame header is changed to claim another size.
Bytes claimed_jpeg(std::uint16_t width, std::uint16_t height) {
  Bytes jpeg = velmarind::testing::make_rgb_jpeg(8, 8, Bytes(8 * 8 * 3, 100), 90);
  // Starts after the two-byte start marker; the bound keeps every patched index inside the file.
  // From the marker come length (2), precision (1), then height before width, hence offsets 5 and
  // 7.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  // A fatal assertion needs a void function, so the failure is recorded and the unchanged picture
  // returned.
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A progressive JPEG claiming 30000 × 30000: its pixels fit the limit, but
// not together with the whole-image coefficients libjpeg keeps for them.
Bytes claimed_progressive_jpeg() {
  Bytes jpeg = velmarind::testing::make_rgb_jpeg(16, 16, Bytes(16 * 16 * 3, 120), 75, {}, true);
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) {
      // Both sides get 30000, or 0x7530. At 3 bytes a pixel that is 2.7 billion bytes; libjpeg's
      // coefficients take two bytes each and come on top.
      for (const std::size_t at : {i + 5, i + 7}) {
        jpeg[at] = 30000 >> 8;
        jpeg[at + 1] = 30000 & 0xFF;
      }
      return jpeg;
    }
  }
  ADD_FAILURE() << "no progressive frame header";
  return jpeg;
}

// A GIF whose logical screen is 65535 × 65535, holding a 1 × 1 frame.
Bytes claimed_gif() {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});
  return gif;
}

// A little-endian TIFF of one strip claiming 1,000,000 × 1,000,000 RGB pixels.
Bytes claimed_tiff() {
  Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const std::vector<std::array<std::uint32_t, 3>> entries = {
      {256, 4, 1'000'000}, {257, 4, 1'000'000}, {258, 3, 8}, {259, 3, 1}, {262, 3, 2},
      {273, 4, 200},       {277, 3, 3},         {278, 4, 1'000'000}, {279, 4, 3}};
  put_le(t, static_cast<std::uint32_t>(entries.size()), 2);
  for (const auto& [tag, type, value] : entries) {
    put_le(t, tag, 2);
    put_le(t, type, 2);
    put_le(t, 1, 4);
    // One 4-byte write serves both types: in a little-endian file a 16-bit value sits in the low
    // bytes of the slot, with zeros after it.
    put_le(t, value, 4);
  }
  put_le(t, 0, 4);
  // The directory ends at 8 + 2 + 9 × 12 + 4 = 122. Filling up to 203 puts the strip's three bytes
  // at offset 200, where tag 273 points.
  t.resize(203, 7);
  return t;
}

// A run-length TGA claiming 65535 × 65535 pixels of 32 bits, holding one packet.
Bytes claimed_tga() {
  // A run-length packet covers at most 128 pixels, so the five bytes after the 18-byte header
  // cannot fill the claim. The table expects this one to be corrupt, not too large.
  return {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 32, 0, 0xFF, 1, 2, 3, 4};
}

// The bytes come from a function, so they are built when the test runs and not when the table is
// registered.
struct Bomb {
  const char* name;
  const char* file_name;
  SourceKind kind;
  std::function<Bytes()> make;
  ConversionError expected;
};

void PrintTo(const Bomb& bomb, std::ostream* out) { *out << bomb.name; }

class DecodeBomb : public ::testing::TestWithParam<Bomb> {};

TEST_P(DecodeBomb, IsRefusedByItsClaimBeforeAskingForIt) {
  const Bomb& bomb = GetParam();
  TempDir dir;
  const Bytes bytes = bomb.make();
  const auto path = dir.write(bomb.file_name, bytes);
#if VELMARIND_COUNTS_ALLOCATIONS
  // Reset only after the fixture is built and written, so that its own allocations do not count
  // against the decoder.
  largest_request = 0;
#endif
  const auto decoded = decode_image(kNoTools, path, bomb.kind, false);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), bomb.expected);
#if VELMARIND_COUNTS_ALLOCATIONS
  EXPECT_LT(largest_request.load(), MODEST) << "a file of " << bytes.size() << " bytes";
#endif
}

const ConversionError TOO_LARGE = ConversionError::failed("la imagen es demasiado grande");

// The last argument turns each case's name into the test's name, so names must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, DecodeBomb,
    ::testing::Values(Bomb{"PngTwoBillionWide", "wide.png", SourceKind::Png,
                           [] { return claimed_png(2'147'483'647, 64); }, TOO_LARGE},
                      Bomb{"PngChunkOfTwoGigabytes", "chunk.png", SourceKind::Png, png_with_a_huge_chunk,
                           ConversionError::corrupt()},
                      Bomb{"AnimatedWebpCanvas", "tall.webp", SourceKind::Webp,
                           [] { return animated_webp(50, 11'993'128); }, TOO_LARGE},
                      Bomb{"JpegFrame", "huge.jpg", SourceKind::Jpeg, [] { return claimed_jpeg(65000, 65000); },
                           TOO_LARGE},
                      Bomb{"ProgressiveJpegCoefficients", "progressive.jpg", SourceKind::Jpeg,
                           claimed_progressive_jpeg, TOO_LARGE},
                      Bomb{"GifScreen", "screen.gif", SourceKind::Gif, claimed_gif, TOO_LARGE},
                      Bomb{"TiffStrip", "huge.tif", SourceKind::Tiff, claimed_tiff, TOO_LARGE},
                      Bomb{"TgaRuns", "runs.tga", SourceKind::Tga, claimed_tga, ConversionError::corrupt()}),
    [](const ::testing::TestParamInfo<Bomb>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velmarind::engine::raster
