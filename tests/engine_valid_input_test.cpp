// Valid pictures that are easy to take for damaged ones convert through the
// whole job and read back with tools that share nothing with the program;
// pictures that really are damaged fail, and say why.
#include "engine/convert_job.hpp"
#include "engine/target_format.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/raster/tiff_reader.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine {
// GoogleTest finds this printer by argument-dependent lookup, so it stands in the named namespace
// and not in the unnamed one below.
void PrintTo(const ConversionError& error, std::ostream* out) {
  *out << "ConversionError kind " << static_cast<int>(error.kind()) << " \"" << error.text() << "\" reason \""
       << error.reason() << "\"";
}
}  // namespace velmarind::engine

namespace velmarind::engine {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using velmarind::testing::Pixels;
using velmarind::testing::TempDir;

// Runs one file through the whole job and returns where the result should be. That path is built
// from the source's stem and the target, not read from the outcome, so `out` must not already hold
// a file of that name.
std::expected<fs::path, ConversionError> convert(const fs::path& source, const fs::path& out,
                                                 const std::string& target, std::vector<std::string>* notes = nullptr) {
  JobSpec job;
  job.item.path = source;
  job.item.name = source.filename().string();
  // Drops the dot, ".tif" becoming "tif". The source needs an extension, since substr(1) on an
  // empty string throws.
  job.item.ext = source.extension().string().substr(1);
  job.targetFormat = engine::find_target_format(target);
  job.preset = Preset::Balanced;
  const auto outcome = convert_job(job, out, ConflictPolicy::Rename);
  if (!outcome) return std::unexpected(outcome.error());
  // A successful outcome can hold something other than Converted; the notes are then left
  // untouched.
  const auto* converted = std::get_if<Converted>(&*outcome);
  if (converted != nullptr && notes != nullptr) *notes = converted->notes;
  return out / (source.stem().string() + "." + target);
}

// ---- TIFF ------------------------------------------------------------------

struct TiffLayout {
  // Tests fill this struct by position, so the order of the fields must not change. The bit depth
  // and sample format are not used when logluv is set.
  std::uint16_t bits = 8;
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  std::uint16_t compression = COMPRESSION_NONE;
  // 1 means no prediction; 2 stores each sample as the difference from the same channel of the
  // pixel to its left.
  std::uint16_t predictor = 1;
  bool big_endian = false;
  bool logluv = false;
};

// A 4 × 2 picture with three samples per pixel, written by libtiff; `rows`
// holds each row's twelve samples in the file's sample type.
void write_tiff(const fs::path& path, const TiffLayout& layout, const std::function<void(std::uint32_t, void*)>& row) {
  // The mode letter sets the byte order of the file. libtiff swaps as needed, so the row callback
  // writes ordinary values in the machine's own order.
  TIFF* tif = TIFFOpen(path.c_str(), layout.big_endian ? "wb" : "wl");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Has to come before the log data format and the predictor: libtiff only knows those two tags
  // once the codec that owns them has been chosen.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
  // For LogLuv the caller hands over float XYZ values. This tag makes libtiff set the matching
  // depth and sample format itself, so they are not set again here.
  if (layout.logluv) {
    TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
  } else {
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, layout.sample_format);
  }
  if (layout.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, layout.predictor);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
  // Room for twelve samples of the widest type used, 64-bit floats: 96 bytes. Narrower types fill
  // only the front.
  std::vector<std::uint8_t> buffer(12 * 8);
  for (std::uint32_t y = 0; y < 2; ++y) {
    // The row is filled afresh each time because libtiff may change the buffer in place while it
    // applies the predictor or swaps bytes.
    row(y, buffer.data());
    ASSERT_GE(TIFFWriteScanline(tif, buffer.data(), y, 0), 0);
  }
  TIFFClose(tif);
}

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples of a PNG as netpbm's pngtopnm reads them (at the PNG's own
// depth, no transfer curve), scaled to 0..255.
std::vector<int> png_rgb(const fs::path& png) {
  auto plain = velmarind::testing::run_program({"pngtopnm", "-plain", png.string()});
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure the list comes back empty, and the size check in expect_near reports it again.
  EXPECT_TRUE(plain.has_value()) << "pngtopnm cannot read " << png;
  std::vector<int> rgb;
  if (!plain) return rgb;
  std::istringstream in(*plain);
  std::string magic;
  long width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  // P3 is plain-text RGB. A PNG stored as greyscale would come out as P2 and fail here.
  EXPECT_EQ(magic, "P3");
  // Brings each depth to one scale: at 8 bits a value stays as it is, and at 16 bits 32768 becomes
  // 32768 * 255 / 65535 = 127.502, rounded to 128.
  for (long v = 0; in >> v;) rgb.push_back(static_cast<int>(std::lround(static_cast<double>(v) * 255.0 / maxval)));
  return rgb;
}

void expect_near(const std::vector<int>& got, const std::vector<int>& want, int tolerance) {
  // Stops on different lengths, so that the loop cannot read past the end of the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "sample " << i;
}

TEST(ValidTiff, SixtyFourBitFloatWithHorizontalPredictorInBothByteOrders) {
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "MM" : "II");
    TempDir dir;
    TempDir out;
    const auto source = dir / "flotante.tif";
    write_tiff(source, {64, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2, big_endian, false},
               [](std::uint32_t y, void* row) {
                 auto* values = static_cast<double*>(row);
                 // Row 0 runs from 0 to 11/12 and row 1 from 1/12 to exactly 1, so both ends of
                 // the range are covered.
                 for (int i = 0; i < 12; ++i) values[i] = (i + static_cast<int>(y)) / 12.0;
               });
    // tiffcp has to decode and rewrite the picture. If it cannot, the fixture is at fault and not
    // the converter.
    ASSERT_TRUE(velmarind::testing::run_program({"tiffcp", "-c", "none", source.string(), (dir / "ref.tif").string()}))
        << "libtiff's own copy refuses the fixture";
    auto png = convert(source, out.path(), "png");
    ASSERT_TRUE(png.has_value()) << ::testing::PrintToString(png.error());
    // The float rule: clamped to 0..1, scaled, no curve.
    std::vector<int> want;
    for (int y = 0; y < 2; ++y) {
      // For example, i = 3 in row 0 is 0.25, and 0.25 * 255 = 63.75 gives 64.
      for (int i = 0; i < 12; ++i) want.push_back(static_cast<int>(std::lround((i + y) / 12.0 * 255.0)));
    }
    expect_near(png_rgb(*png), want, 1);
  }
}

TEST(ValidTiff, LogLuvReadsThroughLibtiffsFloatOutputWithTheHdrNote) {
  TempDir dir;
  TempDir out;
  const auto source = dir / "luz.tif";
  // Neutral grey under D65 at luminance 0.2 and at 3.0 (beyond white).
  write_tiff(source, {32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, 1, false, true},
             [](std::uint32_t, void* row) {
               auto* xyz = static_cast<float*>(row);
               for (int p = 0; p < 4; ++p) {
                 // The first two pixels of each row are the dim grey, the last two are brighter
                 // than white.
                 const float luminance = p < 2 ? 0.2F : 3.0F;
                 xyz[p * 3] = 0.95047F * luminance;
                 xyz[p * 3 + 1] = luminance;
                 xyz[p * 3 + 2] = 1.08883F * luminance;
               }
             });
  // -D makes tiffinfo read the image data as well, not just the tags.
  ASSERT_TRUE(velmarind::testing::run_program({"tiffinfo", "-D", source.string()}));
  std::vector<std::string> notes;
  auto png = convert(source, out.path(), "png", &notes);
  ASSERT_TRUE(png.has_value()) << ::testing::PrintToString(png.error());
  EXPECT_EQ(notes, std::vector<std::string>{"Imagen HDR: se llevó al rango normal y se recortaron las luces más altas."});
  // 0.2 of linear light is 124 on the sRGB curve; 3.0 is clipped to white.
  std::vector<int> want;
  for (int y = 0; y < 2; ++y) {
    // Grey means three equal samples, so each pixel adds its value three times.
    for (int p = 0; p < 4; ++p) want.insert(want.end(), 3, p < 2 ? 124 : 255);
  }
  // LogLuv stores luminance and colour in coarse steps, so the result may be off by a little.
  expect_near(png_rgb(*png), want, 2);
}

TEST(ValidTiff, BigTiffIsRecognisedAndReadByLibtiff) {
  TempDir dir;
  TempDir out;
  const auto classic = dir / "clasico.tif";
  write_tiff(classic, {}, [](std::uint32_t y, void* row) {
    auto* bytes = static_cast<std::uint8_t*>(row);
    // The largest value is 20 * 11 + 1 = 221, so nothing wraps in a byte, and every sample differs
    // from its neighbours.
    for (int i = 0; i < 12; ++i) bytes[i] = static_cast<std::uint8_t>(20 * i + y);
  });
  for (const char* order : {"-L", "-B"}) {
    SCOPED_TRACE(order);
    // Both results go into the same output directory, so the byte order is made part of the name
    // to keep them apart.
    const auto big = dir / (std::string("grande") + order + ".tiff");
    ASSERT_TRUE(velmarind::testing::run_program({"tiffcp", "-8", order, classic.string(), big.string()}));
    auto png = convert(big, out.path(), "png");
    ASSERT_TRUE(png.has_value()) << ::testing::PrintToString(png.error());
    std::vector<int> want;
    for (int y = 0; y < 2; ++y) {
      for (int i = 0; i < 12; ++i) want.push_back(20 * i + y);
    }
    // Whole 8-bit samples pass without any rounding, so they must match exactly.
    expect_near(png_rgb(*png), want, 0);
  }
}

// A compression that libtiff does not implement is no damage: the reader
// hands it on (to ffmpeg) with libtiff's own words.
TEST(ValidTiff, CompressionLibtiffDoesNotImplementIsUnsupportedWithItsMessage) {
  // Calls the reader directly, because its own error category is what counts here.
  TempDir dir;
  const auto source = dir / "raro.tif";
  // Twelve bytes are one full row: four pixels of three 8-bit samples.
  write_tiff(source, {}, [](std::uint32_t, void* row) { std::memset(row, 7, 12); });
  auto bytes = std::optional<std::string>(file_bytes(source));
  // Tag 259 (Compression), SHORT, count 1, value 1 becomes value 99.
  const std::string entry("\x03\x01\x03\x00\x01\x00\x00\x00\x01\x00", 10);
  // The default layout writes a little-endian file, so tag 259 (0x0103) appears as the bytes 03
  // 01. The value starts eight bytes into the entry, after two bytes of tag, two of type and four
  // of count.
  const auto at = bytes->find(entry);
  ASSERT_NE(at, std::string::npos);
  (*bytes)[at + 8] = 99;
  const Bytes file(bytes->begin(), bytes->end());
  const auto read = raster::read_tiff(file, 1 << 20);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().category, raster::ImageErrorCategory::Unsupported) << read.error().text;
  EXPECT_NE(read.error().text.find("not"), std::string::npos) << read.error().text;
}

// ---- JPEG ------------------------------------------------------------------

Bytes busy_jpeg(bool progressive) {
  const auto picture = velmarind::testing::busy_picture(160, 120);
  return velmarind::testing::make_rgb_jpeg(160, 120, picture.samples, 90, {}, progressive);
}

// Where each scan starts (its SOS marker), in file order.
std::vector<std::size_t> scan_starts(const Bytes& jpeg) {
  std::vector<std::size_t> starts;
  // Starts after the two bytes of the start-of-image marker. Inside compressed data an FF byte is
  // followed by 00 or a restart marker, so the pair FF DA does not turn up there by chance.
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) starts.push_back(i);
  }
  return starts;
}

// n must not be larger than the number of bytes.
Bytes first(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }

// djpeg's RGB rows of a file, as a list of samples.
std::vector<int> djpeg_rgb(const fs::path& jpeg) {
  const fs::path ppm_path = jpeg.string() + ".ppm";
  EXPECT_TRUE(velmarind::testing::run_program({"djpeg", "-pnm", "-outfile", ppm_path.string(), jpeg.string()}));
  const std::string ppm = file_bytes(ppm_path);
  std::vector<int> rgb;
  // "P6\n160 120\n255\n" then the samples.
  std::size_t at = 0;
  // Steps past three line feeds. For this header the samples start at 3 + 8 + 4 = 15.
  for (int lines = 0; lines < 3 && at != std::string::npos; ++lines) at = ppm.find('\n', at) + 1;
  // char may be signed, so without the cast samples above 127 could turn negative.
  for (std::size_t i = at; i < ppm.size(); ++i) rgb.push_back(static_cast<std::uint8_t>(ppm[i]));
  return rgb;
}

TEST(ValidJpeg, LackingOnlyItsEndMarkerConvertsToWhatDjpegShowsOfTheWholeFile) {
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    TempDir dir;
    TempDir out;
    const Bytes whole = busy_jpeg(progressive);
    // Confirms that the file ends in FF D9, the end marker, so that cutting two bytes removes that
    // marker and no picture data.
    ASSERT_EQ(whole[whole.size() - 2], 0xFF);
    ASSERT_EQ(whole[whole.size() - 1], 0xD9);
    const auto reference = dir.write("entero.jpg", whole);
    const auto source = dir.write("sin_fin.jpg", first(whole, whole.size() - 2));
    auto png = convert(source, out.path(), "png");
    ASSERT_TRUE(png.has_value()) << ::testing::PrintToString(png.error());
    // The reference is the whole file decoded by djpeg. With no tolerance, the missing marker may
    // not change a single sample.
    expect_near(png_rgb(*png), djpeg_rgb(reference), 0);
  }
}

// One way to cut a file short. The length is a function of the encoded bytes because the places of
// the scans are known only after encoding.
struct CutJpeg {
  const char* name;
  bool progressive;
  std::function<std::size_t(const Bytes&)> cut_at;  // bytes kept
};

// The arithmetic decoder fills what is missing without a word: such a file
// that runs out, even only of its end marker, stays damaged.
TEST(DamagedJpeg, ArithmeticCodedFileThatRunsOutIsCorrupt) {
  TempDir dir;
  const auto picture = velmarind::testing::busy_picture(160, 120);
  // A binary PPM: this short text header, then the raw RGB bytes, which cjpeg takes as input.
  std::string ppm = "P6\n160 120\n255\n";
  ppm.append(picture.samples.begin(), picture.samples.end());
  const auto source = dir.write("busy.ppm", ppm);
  const auto coded = dir / "aritmetico.jpg";
  ASSERT_TRUE(velmarind::testing::run_program(
      {"cjpeg", "-arithmetic", "-quality", "90", "-outfile", coded.string(), source.string()}));
  const std::string whole = file_bytes(coded);
  // The first length loses real picture data, the second only the end marker. A Huffman-coded file
  // cut like the second converts in the test above; an arithmetic one must not.
  for (const std::size_t keep : {whole.size() * 7 / 10, whole.size() - 2}) {
    SCOPED_TRACE(keep);
    TempDir out;
    const auto cut = dir.write("cortado.jpg", whole.substr(0, keep));
    auto png = convert(cut, out.path(), "png");
    ASSERT_FALSE(png.has_value());
    EXPECT_EQ(png.error(), ConversionError::corrupt());
  }
  TempDir out;
  // The control: since the uncut file converts, the failures above come from the cut and not from
  // arithmetic coding as such.
  EXPECT_TRUE(convert(coded, out.path(), "png").has_value()) << "the whole file converts";
}

TEST(DamagedJpeg, CutBeforeItsLastScanEndsIsCorruptAndSaysWhy) {
  // Scan indexes count from zero, so at(1) cuts where the second scan begins and at(3) keeps three
  // scans. Those cuts fall between scans, where every scan that is present is complete. Cutting 40
  // bytes takes the two-byte end marker and the 38 bytes before it.
  const std::vector<CutJpeg> cases = {
      {"baseline, rows missing", false, [](const Bytes& b) { return b.size() * 7 / 10; }},
      {"baseline, only the last bytes of the scan missing", false, [](const Bytes& b) { return b.size() - 40; }},
      {"progressive, right after its first scan", true, [](const Bytes& b) { return scan_starts(b).at(1); }},
      {"progressive, right after an early scan", true, [](const Bytes& b) { return scan_starts(b).at(3); }},
      {"progressive, inside its last scan", true, [](const Bytes& b) { return b.size() - 40; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir out;
    const Bytes whole = busy_jpeg(c.progressive);
    if (c.progressive) {
      // Checked before the cut is worked out: at(3) needs four scans, and a fifth makes sure that
      // more than one is lost.
      ASSERT_GE(scan_starts(whole).size(), 5U);
    }
    const auto source = dir.write("cortado.jpg", first(whole, c.cut_at(whole)));
    auto png = convert(source, out.path(), "png");
    ASSERT_FALSE(png.has_value()) << "a cut file converted";
    EXPECT_EQ(png.error(), ConversionError::corrupt());
    EXPECT_FALSE(png.error().reason().empty()) << "the JPEG reader's reason is kept for the log";
    // A failed conversion must leave nothing in the output directory, not even a partial file.
    EXPECT_TRUE(velmarind::testing::list_names(out.path()).empty());
  }
}

}  // namespace
}  // namespace velmarind::engine
