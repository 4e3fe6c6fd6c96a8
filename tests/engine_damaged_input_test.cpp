// Damaged and crafted pictures through the whole job: each one fails with
// its kind, and nothing of it is left in the output folder.
#include "engine/convert_job.hpp"
#include "engine/target_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/output_names.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine {
void PrintTo(const ConversionError& error, std::ostream* out) {
  *out << "ConversionError kind " << static_cast<int>(error.kind()) << " \"" << error.text() << "\"";
}
}  // namespace velmarind::engine

namespace velmarind::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using velmarind::testing::TempDir;

constexpr char TOO_LARGE[] = "la imagen es demasiado grande";

Bytes busy_jpeg() {
  const auto picture = velmarind::testing::busy_picture(160, 120);
  return velmarind::testing::make_rgb_jpeg(160, 120, picture.samples, 90);
}

Bytes cut_in_half(Bytes bytes) {
  bytes.resize(bytes.size() / 2);
  return bytes;
}

// 400 bytes of noise in the middle of the scan data.
Bytes with_garbage_in_the_scan(Bytes jpeg) {
  std::uint32_t state = 12345;
  for (std::size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + 400; ++i) {
    state = state * 1103515245 + 12345;
    jpeg[i] = static_cast<std::uint8_t>((state >> 16) % 255);  // no 0xFF: no marker appears
  }
  return jpeg;
}

// A plain 24-bit TGA of 64 × 40, bottom row first, cut after 60 % of its rows.
Bytes cut_tga() {
  Bytes file = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 40, 0, 24, 0};
  const auto picture = velmarind::testing::busy_picture(64, 40);
  file.insert(file.end(), picture.samples.begin(), picture.samples.end());
  file.resize(18 + 64 * 24 * 3);
  return file;
}

// An OS/2 2.x bitmap (64-byte header) of 1 bit per pixel, compression 3:
// Huffman 1D under this header, as bmpsuite's q/pal1huffmsb.bmp.
Bytes os2_huffman_bmp() {
  Bytes b = {'B', 'M'};
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const Bytes data = {0x2F, 0x5A, 0x01, 0xC3, 0x77, 0x10, 0x9E, 0x44, 0x00, 0x00, 0x00, 0x01};
  put(14 + 64 + 8 + static_cast<std::uint32_t>(data.size()), 4);
  put(0, 4);
  put(14 + 64 + 8, 4);
  put(64, 4);
  put(32, 4);  // width
  put(3, 4);   // height
  put(1, 2);   // planes
  put(1, 2);   // bits per pixel
  put(3, 4);   // compression
  put(static_cast<std::uint32_t>(data.size()), 4);
  put(2835, 4);
  put(2835, 4);
  put(2, 4);  // colours used
  put(2, 4);
  b.resize(14 + 64, 0);  // the OS/2 fields: units, recording, rendering, encoding
  b.insert(b.end(), {0, 0, 0, 0, 255, 255, 255, 0});
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

struct Case {
  const char* name;
  const char* file_name;
  std::function<Bytes()> make;
  ConversionError expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DamagedInput : public ::testing::TestWithParam<Case> {};

TEST_P(DamagedInput, FailsWithItsKindAndLeavesNothingBehind) {
  const Case& c = GetParam();
  TempDir dir;
  TempDir out;
  const auto source = dir.write(c.file_name, c.make());
  // Not a JPEG target: a JPEG source would be copied as it is.
  for (const char* target : {"png", "webp"}) {
    SCOPED_TRACE(target);
    JobSpec job;
    job.item.path = source;
    job.item.name = c.file_name;
    job.item.ext = source.extension().string().substr(1);
    job.targetFormat = engine::find_target_format(target);
    job.preset = Preset::Balanced;
    const auto outcome = convert_job(job, out.path(), ConflictPolicy::Rename);
    ASSERT_FALSE(outcome.has_value()) << "counted as converted";
    EXPECT_EQ(outcome.error(), c.expected);
    EXPECT_TRUE(velmarind::testing::list_names(out.path()).empty()) << "an output or partial file remains";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedInput,
    ::testing::Values(
        Case{"JpegCutInHalf", "cut.jpg", [] { return cut_in_half(busy_jpeg()); }, ConversionError::corrupt()},
        Case{"JpegWithGarbageInTheScan", "noise.jpg", [] { return with_garbage_in_the_scan(busy_jpeg()); },
             ConversionError::corrupt()},
        Case{"TgaCutShort", "cut.tga", cut_tga, ConversionError::corrupt()},
        Case{"Os2HuffmanBmp", "huffman.bmp", os2_huffman_bmp, ConversionError::unsupported()}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velmarind::engine
