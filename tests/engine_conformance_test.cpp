// How the engine's units meet, and inputs that once reached past their
// buffers or left files behind.

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/convert_job.hpp"
#include "engine/target_format.hpp"
#include "engine/output_names.hpp"
#include "engine/raster/decode_image.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine {
namespace {

using velmarind::testing::list_names;
using velmarind::testing::TempDir;

const ToolSearch kNoTools{std::nullopt, "/nonexistent"};

void put16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// "BM", then a DIB header of `header_size` bytes for a 1 × 1 32-bit picture
// with alpha bit fields; the three colour masks sit inside the header.
std::vector<std::uint8_t> alpha_bitfield_bmp(std::uint32_t header_size, std::size_t trailing) {
  std::vector<std::uint8_t> b = {'B', 'M'};
  put32(b, 14 + header_size + static_cast<std::uint32_t>(trailing));
  put32(b, 0);
  put32(b, 14 + header_size);
  put32(b, header_size);
  put32(b, 1);   // width
  put32(b, 1);   // height
  put16(b, 1);   // planes
  put16(b, 32);  // bits per pixel
  put32(b, 6);   // BI_ALPHABITFIELDS
  for (int i = 0; i < 5; ++i) put32(b, 0);
  put32(b, 0x00FF0000);
  put32(b, 0x0000FF00);
  put32(b, 0x000000FF);
  b.resize(14 + header_size, 0);
  b.resize(b.size() + trailing, 0x80);
  return b;
}

TEST(BmpConformance, AlphaMasksOutsideAShortHeaderAreNeverReadPastTheFile) {
  // The file ends where the 52-byte header does: the fourth mask would lie
  // beyond the last byte (the sanitizer build reports such a read).
  TempDir dir;
  const auto path = dir.write("a.bmp", alpha_bitfield_bmp(52, 0));
  EXPECT_EQ(raster::decode_image(kNoTools, path, raster::SourceKind::Bmp, false).error(),
            ConversionError::corrupt());
}

TEST(JobFrameConformance, AnInternalFaultOutsideTheImageConversionLeavesNoPartialFile) {
  TempDir src;
  TempDir out;
  JobSpec job;
  job.item.path = src.write("tema.flac", "fLaC....");
  job.item.ext = "flac";
  job.item.kind = MediaKind::Audio;
  job.targetFormat = engine::find_target_format("mp3");
  EngineSeams seams;
  seams.convert_audio = [](const JobSpec&, PartialFile& partial) -> std::expected<WrittenOutput, ConversionError> {
    if (!partial.create() || !partial.file().write_all(std::vector<std::uint8_t>{'h', 'a', 'l', 'f'})) return {};
    throw std::runtime_error("the audio branch blew up");
  };
  EXPECT_THROW((void)convert_job(job, out.path(), ConflictPolicy::Rename, seams), std::runtime_error);
  EXPECT_EQ(list_names(out.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmarind::engine
