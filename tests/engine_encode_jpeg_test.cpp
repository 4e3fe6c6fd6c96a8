#include "engine/raster/encode_jpeg.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <jpeglib.h>
#include <tiffio.h>

#include "engine/raster/convert_image.hpp"
#include "engine/raster/decode_image.hpp"
#include "engine/target_format.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/media_files.hpp"
#include "support/memory_file.hpp"
#include "support/temp_dir.hpp"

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
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  header.pixels.resize(std::size_t{cinfo.output_width} * cinfo.output_height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = header.pixels.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return header;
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

  auto refused = encode_jpeg(gradient_rgb8(65535, 1), Preset::Balanced);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ConversionError::failed("JPEG admite hasta 65500 px por lado"));
}

// ---- mozjpeg's own cjpeg, built with the program ----------------------------

using testing::Pixels;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A plain source: a busy picture under noise, no profile, no EXIF, with
// sides that are no multiple of the blocks.
Pixels plain_picture() {
  Pixels pixels = testing::busy_picture(301, 203);
  std::uint32_t state = 12345;
  for (std::uint8_t& sample : pixels.samples) {
    state = state * 1103515245u + 12345u;
    sample = static_cast<std::uint8_t>(std::clamp(int{sample} + static_cast<int>((state >> 16) % 17) - 8, 0, 255));
  }
  return pixels;
}

// cjpeg of these pixels (as a PPM file) with these arguments.
Bytes cjpeg(const TempDir& dir, const Pixels& pixels, std::vector<std::string> arguments) {
  const auto ppm = dir / "source.ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << pixels.width << " " << pixels.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.samples.data()), static_cast<std::streamsize>(pixels.samples.size()));
  }
  const auto jpg = dir / "reference.jpg";
  arguments.insert(arguments.begin(), VELMARIND_MOZJPEG_BIN "/cjpeg");
  arguments.insert(arguments.end(), {"-outfile", jpg.string(), ppm.string()});
  EXPECT_TRUE(testing::run_program(arguments).has_value()) << "cjpeg failed";
  return read_all(jpg);
}

double psnr(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  double squared = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    squared += d * d;
  }
  const double mse = squared / static_cast<double>(a.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct CjpegCase {
  Preset preset;
  std::vector<std::string> arguments;
};

// Each preset writes, byte for byte, what cjpeg writes at the same settings.
// cjpeg's own -quality would pick 2x1 sampling from 80 up; the presets keep
// the library's default (2x2), which "-sample 2x2" restores. The road is the
// whole one, from a PNG file through the target's row.
TEST(EncodeJpeg, EachPresetWritesWhatMozjpegsCjpegWrites) {
  TempDir dir;
  const Pixels pixels = plain_picture();
  const auto png = dir.write("plain.png", testing::encode_png(pixels));
  const CjpegCase cases[] = {
      {Preset::Lossless, {"-quality", "98", "-sample", "1x1", "-progressive"}},
      {Preset::Balanced, {"-quality", "85", "-sample", "2x2", "-progressive"}},
      {Preset::Compact, {"-quality", "72", "-sample", "2x2", "-progressive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[1]);
    testing::MemoryFile out;
    auto ours = convert_image(png, SourceKind::Png, *find_target_format("jpeg"), c.preset, out);
    ASSERT_TRUE(ours.has_value());
    EXPECT_TRUE(ours->notes.empty());
    const Bytes reference = cjpeg(dir, pixels, c.arguments);
    ASSERT_FALSE(reference.empty());
    const Bytes written = out.bytes();
    EXPECT_EQ(written.size(), reference.size());
    EXPECT_TRUE(written == reference);
  }
}

// The program links mozjpeg with its symbols made local: no jpeg_* (nor
// mozjpeg's SIMD routines) is defined globally, so every other library in
// the process binds to the system's libjpeg.
TEST(EncodeJpeg, NoJpegSymbolIsDefinedGlobally) {
  std::vector<std::string> programs = {std::filesystem::read_symlink("/proc/self/exe").string()};
#ifdef VELMARIND_PROGRAM
  programs.emplace_back(VELMARIND_PROGRAM);
#endif
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    for (const char* table : {"--extern-only", "--dynamic"}) {
      auto listed = testing::run_program({"nm", table, "--defined-only", "--format=posix", program});
      ASSERT_TRUE(listed.has_value());
      if (std::string_view(table) == "--extern-only") {
        EXPECT_NE(listed->find("velmarind_mozjpeg_encode"), std::string::npos);
      }
      std::istringstream lines(*listed);
      std::string name;
      std::string rest;
      while (lines >> name && std::getline(lines, rest)) {
        EXPECT_FALSE(name.starts_with("jpeg_") || name.starts_with("jinit_") || name.starts_with("jsimd_"))
            << name << " (" << table << ")";
      }
    }
  }
}

// A JPEG-compressed TIFF of these pixels, written by libtiff (through the
// system's libjpeg).
void write_jpeg_tiff(const std::filesystem::path& path, const Pixels& pixels) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, pixels.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, pixels.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  for (std::uint32_t y = 0; y < pixels.height; ++y) {
    ASSERT_EQ(TIFFWriteScanline(tif, const_cast<std::uint8_t*>(pixels.at(0, y)), y, 0), 1);
  }
  TIFFClose(tif);
}

// After mozjpeg has encoded, the decoders that bring their own use of
// libjpeg keep working in the same process: libtiff's JPEG strips, a camera
// file's JPEG preview, gdk-pixbuf's loader; and mozjpeg still writes the
// same file afterwards.
TEST(EncodeJpeg, OtherLibrariesKeepDecodingThroughTheSystemsLibjpeg) {
  TempDir dir;
  const Pixels pixels = plain_picture();
  const WorkingImage image{pixels.width, pixels.height, PixelLayout::RGB8, pixels.samples};
  auto first = encode_jpeg(image, Preset::Balanced);
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(psnr(read_jpeg(*first).pixels, pixels.samples), 20.0);

  const auto tiff = dir / "strips.tiff";
  write_jpeg_tiff(tiff, pixels);
  auto from_tiff = decode_image(tiff, SourceKind::Tiff, false);
  ASSERT_TRUE(from_tiff.has_value()) << from_tiff.error().text();
  EXPECT_GT(psnr(from_tiff->image.samples8(), pixels.samples), 30.0);

  // A camera file LibRaw cannot develop: its embedded JPEG is the picture.
  Bytes raw(4096, 0x11);
  const Bytes preview = testing::make_rgb_jpeg(pixels.width, pixels.height, pixels.samples, 95, {});
  raw.insert(raw.end(), preview.begin(), preview.end());
  const auto nef = dir.write("camera.nef", raw);
  auto from_raw = decode_image(nef, SourceKind::CameraRaw, false);
  ASSERT_TRUE(from_raw.has_value()) << from_raw.error().text();
  EXPECT_EQ(from_raw->image.width, pixels.width);
  EXPECT_EQ(from_raw->image.samples8(), read_jpeg(preview).pixels);

  const auto jpg = dir.write("pixbuf.jpg", preview);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(jpg.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), static_cast<int>(pixels.width));
  g_object_unref(pixbuf);

  EXPECT_EQ(encode_jpeg(image, Preset::Balanced), first);
}

#if !defined(__SANITIZE_ADDRESS__)
// Encodes a 4000 × 4000 picture with only 16 MiB more address space than
// the process holds; 0 when that fails with the size text.
int encode_short_of_memory() {
  WorkingImage image = gradient_rgb8(4000, 4000);
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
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
