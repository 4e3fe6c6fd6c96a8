// Damaged and crafted pictures through the whole job: each one fails with
// its kind, and nothing of it is left in the output folder.
#include "engine/convert_job.hpp"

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

struct Case {
  const char* name;
  const char* file_name;
  std::function<Bytes()> make;
  ConversionError expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DamagedInput : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ClaimedOutputPaths::instance().clear(); }
};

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
    job.targetFormat = target;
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
        Case{"TgaCutShort", "cut.tga", cut_tga, ConversionError::corrupt()}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velmarind::engine
