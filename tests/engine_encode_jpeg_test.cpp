/*
 * Feeds generated pictures to encode_jpeg and lets libjpeg's decompressor judge the bytes.
 * gradient_rgb8 makes the input, read_jpeg turns a file back into header facts and RGB pixels, and
 * the tests compare these with the preset's settings or the source samples. Other tests check the
 * error for wrong layouts, overlong sides and exhausted memory; the last lowers a process limit
 * and so runs in a child process.
 */
#include "engine/raster/encode_jpeg.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>

namespace velmarind::engine::raster {
namespace {

// The cast keeps the low eight bits, so values wrap on longer sides: at x = 37 the first sample is
// 259 and is stored as 3. At 33 × 17 nothing wraps (32 * 7 = 224), which keeps that picture
// smooth.
WorkingImage gradient_rgb8(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> samples;
  samples.reserve(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      samples.push_back(static_cast<std::uint8_t>(x * 7));
      samples.push_back(static_cast<std::uint8_t>(y * 5));
      samples.push_back(static_cast<std::uint8_t>((x + y) * 3));
    }
  }
  return WorkingImage{width, height, PixelLayout::RGB8, std::move(samples)};
}

// What libjpeg's own decompressor reads back from a file.
struct JpegHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  bool progressive = false;
  std::vector<std::pair<int, int>> sampling;  // (h, v) per component
  int luma_dc_quantizer = 0;
  std::vector<std::uint8_t> pixels;  // RGB
};

struct ReadErrors {
  // Must stay the first member: error_exit casts the c->err pointer, which points here, to
  // ReadErrors in order to reach jump.
  jpeg_error_mgr library;
  std::jmp_buf jump;
};

JpegHeader read_jpeg(const std::vector<std::uint8_t>& file) {
  JpegHeader header;
  jpeg_decompress_struct cinfo;
  ReadErrors errors;
  cinfo.err = jpeg_std_error(&errors.library);
  errors.library.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ReadErrors*>(c->err)->jump, 1); };
  // Armed before the first call on cinfo, because error_exit must not return to libjpeg. After a
  // jump the test is marked as failed and the caller gets an empty header.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    ADD_FAILURE() << "libjpeg could not read the file";
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  header.width = cinfo.image_width;
  header.height = cinfo.image_height;
  header.components = cinfo.num_components;
  header.progressive = cinfo.progressive_mode != 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    header.sampling.emplace_back(cinfo.comp_info[i].h_samp_factor, cinfo.comp_info[i].v_samp_factor);
  }
  header.luma_dc_quantizer = cinfo.quant_tbl_ptrs[cinfo.comp_info[0].quant_tbl_no]->quantval[0];
  // Goes between jpeg_read_header, which sets the default output space, and jpeg_start_decompress,
  // which acts on it.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  header.pixels.resize(std::size_t{cinfo.output_width} * cinfo.output_height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the target moves on by itself: at width 40,
    // scanline 2 starts at byte 2 * 40 * 3 = 240.
    JSAMPROW row = header.pixels.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return header;
}

// libjpeg's scaling of its standard tables: the luminance DC entry is 16.
int luma_dc_for_quality(int quality) {
  // Quality 98 gives scale 4 and (64 + 50) / 100 = 1; 85 gives 30 and 5; 72 gives 56 and 9. Near
  // quality 100 the division yields 0, hence the floor of 1. The quality must be above 0, since it
  // is a divisor.
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  return std::max(1, (16 * scale + 50) / 100);
}

struct PresetCase {
  Preset preset;
  int quality;
  std::pair<int, int> luma_sampling;
};

TEST(EncodeJpeg, EveryPresetWritesAProgressiveFileWithItsQualityAndSampling) {
  const PresetCase cases[] = {
      {Preset::Lossless, 98, {1, 1}}, {Preset::Balanced, 85, {2, 2}}, {Preset::Compact, 72, {2, 2}}};
  const WorkingImage image = gradient_rgb8(40, 24);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality);
    // The preset's numeric value is the index, so the table has to follow the order of the
    // enumerators.
    EXPECT_EQ(JPEG_QUALITIES[static_cast<std::size_t>(c.preset)], c.quality);
    auto encoded = encode_jpeg(image, c.preset);
    ASSERT_TRUE(encoded.has_value());
    const JpegHeader header = read_jpeg(*encoded);
    EXPECT_EQ(header.width, 40u);
    EXPECT_EQ(header.height, 24u);
    EXPECT_EQ(header.components, 3);
    EXPECT_TRUE(header.progressive);
    const std::vector<std::pair<int, int>> sampling = {c.luma_sampling, {1, 1}, {1, 1}};
    EXPECT_EQ(header.sampling, sampling);
    EXPECT_EQ(header.luma_dc_quantizer, luma_dc_for_quality(c.quality));
  }
}

TEST(EncodeJpeg, PixelsSurviveCloselyAtTheLosslessPreset) {
  const WorkingImage image = gradient_rgb8(33, 17);  // not a multiple of the block size
  auto encoded = encode_jpeg(image, Preset::Lossless);
  ASSERT_TRUE(encoded.has_value());
  const JpegHeader header = read_jpeg(*encoded);
  // Asserted rather than expected, because the loop indexes both vectors with the same i.
  ASSERT_EQ(header.pixels.size(), image.samples8().size());
  int worst = 0;
  for (std::size_t i = 0; i < header.pixels.size(); ++i) {
    worst = std::max(worst, std::abs(int{header.pixels[i]} - int{image.samples8()[i]}));
  }
  EXPECT_LE(worst, 6);
}

TEST(EncodeJpeg, TakesOnlyRgb8) {
  // Each picture departs from RGB8 in one way, a fourth channel or wider samples, and is 1 × 1 so
  // that no size limit can be the cause.
  const WorkingImage rgba{1, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{1, 2, 3, 4}};
  const WorkingImage rgb16{1, 1, PixelLayout::RGB16, std::vector<std::uint16_t>{1, 2, 3}};
  EXPECT_EQ(encode_jpeg(rgba, Preset::Balanced).error(), ConversionError::unsupported());
  EXPECT_EQ(encode_jpeg(rgb16, Preset::Balanced).error(), ConversionError::unsupported());
}

TEST(EncodeJpeg, SidesAboveTheFormatsLimitFail) {
  for (const auto& [width, height] : {std::pair{65536u, 1u}, std::pair{1u, 65536u}}) {
    auto encoded = encode_jpeg(gradient_rgb8(width, height), Preset::Balanced);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error(), ConversionError::failed("JPEG admite hasta 65535 px por lado"));
  }
}

// libjpeg (and libjpeg-turbo, and mozjpeg) are built to refuse sides above
// 65500, below what the format could state; such a picture gets a limit
// text rather than the disk-error text of Io.
TEST(EncodeJpeg, SidesTheLibraryRefusesFailWithItsLimit) {
  auto widest = encode_jpeg(gradient_rgb8(65500, 1), Preset::Balanced);
  ASSERT_TRUE(widest.has_value());
  EXPECT_EQ(read_jpeg(*widest).width, 65500u);

  // 65535 passes the format's limit but not the library's, so the text must name 65500.
  auto refused = encode_jpeg(gradient_rgb8(65535, 1), Preset::Balanced);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ConversionError::failed("JPEG admite hasta 65500 px por lado"));
}

#if !defined(__SANITIZE_ADDRESS__)
// Encodes a 4000 × 4000 picture with only 16 MiB more address space than
// the process holds; 0 when that fails with the size text.
int encode_short_of_memory() {
  // Built before the address space is measured, so its 48,000,000 bytes are already counted in the
  // limit. A progressive file needs the coefficients of the whole picture in memory, far more than
  // the 16 MiB left.
  WorkingImage image = gradient_rgb8(4000, 4000);
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  // Codes 2 and 3 mean that the setup failed, 1 that the encoder gave another result, so the exit
  // status tells them apart.
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) return 2;
  std::fclose(statm);
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16u << 20);
  const rlimit limit{room, room};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  const auto encoded = encode_jpeg(std::move(image), Preset::Balanced);
  return !encoded && encoded.error() == ConversionError::failed("la imagen es demasiado grande") ? 0 : 1;
}

// The compressor's memory running out is the picture's size, never the folder.
TEST(EncodeJpegDeathTest, MemoryRunningOutGivesTheSizeText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The lowered limit dies with the child process, and _Exit ends it without running exit handlers
  // or static destructors under that limit.
  EXPECT_EXIT(std::_Exit(encode_short_of_memory()), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace velmarind::engine::raster
