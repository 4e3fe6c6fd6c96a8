/*
 * Tests how a camera raw file becomes a picture: developed from its sensor data or, where LibRaw
 * does not know the file, taken from the largest JPEG preview in it that decodes. write_dng makes
 * a file LibRaw can develop, while join, filler and solid_jpeg make unknown files with previews at
 * chosen places. develop_raw and use_raw_preview are tested for choice and errors, decode_image
 * for the turning by orientation that follows, and convert_job for the whole way to an output
 * file. Flat colours and differing sizes tell which preview was taken.
 */
#include "engine/raster/raw_developer.hpp"
#include "engine/target_format.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/convert_job.hpp"
#include "engine/raster/exif.hpp"
#include "engine/raster/svg_raw.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine::raster {
namespace {

using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// ---- Fixtures ----------------------------------------------------------------

// A small uncompressed DNG of 16-bit RGGB sensor data, as a camera that
// LibRaw knows only through the DNG tags would write it.
// `carried` goes into the XMP packet, stored after the sensor data.
void write_dng(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
               const Bytes& carried = {}) {
  // ASSERT leaves just this helper, not the test that called it, so after a failure here the
  // caller goes on without a usable file.
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // colour filter array
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One strip for the whole picture gives StripOffsets a single value, stored inside its directory
  // entry, which is where patch_ifd0_long overwrites it.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  TIFFSetField(tif, TIFFTAG_MAKE, "Velmarind");
  TIFFSetField(tif, TIFFTAG_MODEL, "Banco de pruebas");
  const std::uint16_t repeat[2] = {2, 2};
  TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, repeat);
  // 0, 1 and 2 stand for red, green and blue, row by row through the 2 × 2 cell. This must agree
  // with the parity tests in the pixel loop: red at even x and y, blue at odd x and y.
  const std::uint8_t rggb[4] = {0, 1, 1, 2};
  TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, rggb);
  const std::uint8_t version[4] = {1, 4, 0, 0};
  const std::uint8_t backward[4] = {1, 1, 0, 0};
  TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
  TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, backward);
  TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Velmarind Banco de pruebas");
  const float colour_matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, colour_matrix);
  TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);  // D65
  const float neutral[3] = {1, 1, 1};
  TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
  const std::uint32_t white[1] = {65535};
  TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, white);
  if (!carried.empty()) TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(carried.size()), carried.data());
  // A warm gradient: more red to the right, more blue to the bottom.
  std::vector<std::uint16_t> row(width);
  // At 64 × 48 the highest red is 8000 + 600 × 62 = 45200 and the highest blue 8000 + 600 × 47 =
  // 36200, both under the white level of 65535. Red would wrap in 16 bits from x = 96 on, where
  // the sum reaches 65600, so a wider picture needs a smaller step.
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool red = y % 2 == 0 && x % 2 == 0;
      const bool blue = y % 2 == 1 && x % 2 == 1;
      row[x] = static_cast<std::uint16_t>(red ? 8000 + 600 * x : blue ? 8000 + 600 * y : 20000);
    }
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  }
  // Closing writes the directory with the tags set above; until then the file cannot be read as a
  // TIFF.
  TIFFClose(tif);
}

// Metadata for solid_jpeg, without the identifiers that start the JPEG segments. An empty member
// means that its segment is left out.
struct JpegParts {
  Bytes exif;  // bare TIFF structure
  Bytes icc;
};

// A JPEG of one flat colour, with an EXIF block and a colour profile when given.
Bytes solid_jpeg(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 3> colour,
                 const JpegParts& parts = {}) {
  std::vector<testing::JpegSegment> segments;
  if (!parts.exif.empty()) {
    // An EXIF segment is the letters Exif and two zero bytes, followed by the TIFF structure.
    // Tests that compare the decoded block expect these six bytes to be gone again.
    Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), parts.exif.begin(), parts.exif.end());
    segments.push_back({JPEG_APP0 + 1, std::move(app1)});
  }
  if (!parts.icc.empty()) {
    // The name ICC_PROFILE with its zero byte, then chunk 1 of 1. With a single chunk the profile
    // must fit into one segment: 65535 less 2 length bytes and these 14 leaves 65519.
    Bytes app2 = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    app2.insert(app2.end(), parts.icc.begin(), parts.icc.end());
    segments.push_back({JPEG_APP0 + 2, std::move(app2)});
  }
  Bytes rgb(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) std::copy(colour.begin(), colour.end(), rgb.begin() + i);
  return testing::make_rgb_jpeg(width, height, rgb, 90, segments);
}

// Headers that still read, pixels that do not: the first DC Huffman table
// gets a symbol no DC table may hold.
Bytes damage_huffman_table(Bytes jpeg) {
  // A table segment is FF C4, two length bytes, the class and number at i + 4, sixteen code counts
  // and the first symbol at i + 21. A high nibble of 0 means a DC table. The condition i + 21 <
  // size keeps the write in range and, unlike a subtraction from the size, cannot wrap for short
  // input.
  for (std::size_t i = 0; i + 21 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC4 && (jpeg[i + 4] & 0xF0) == 0) {
      jpeg[i + 21] = 0x20;
      return jpeg;
    }
  }
  // An undamaged JPEG would make the tests that use it check something else, so this counts as a
  // failure of its own.
  ADD_FAILURE() << "no DC Huffman table";
  return jpeg;
}

// Bytes that hold no FF D8 FF, standing for the sensor data around previews.
Bytes filler(std::size_t size, std::uint8_t seed) {
  // The remainder keeps each byte at 199 or less, so FF cannot occur and no marker can start
  // inside the filler or run from its end into the next part. With seed 1 the bytes begin 1, 8,
  // 15.
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + seed) % 200);
  return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A little-endian TIFF header whose first directory is nowhere, as a NEF
// begins.
const Bytes TIFF_HEADER = {0x49, 0x49, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00};

// Formats the constant the engine declares, so a change of its wording needs no change in the
// tests.
std::string preview_note(std::uint32_t width, std::uint32_t height) {
  return fmt::format(RAW_PREVIEW_NOTE, width, height);
}

// The colour in the middle of an 8-bit picture.
std::array<int, 3> middle_colour(const WorkingImage& image) {
  // Counts whole pixels first and then multiplies by the channels: for 300 × 200 in RGB the index
  // is (100 × 300 + 150) × 3 = 90450. The picture must have 8-bit samples and at least three
  // channels.
  const std::size_t channels = channel_count(image.layout);
  const std::size_t at = ((std::size_t{image.height} / 2) * image.width + image.width / 2) * channels;
  const auto& s = image.samples8();
  return {s[at], s[at + 1], s[at + 2]};
}

// JPEG is lossy, so each channel may be off by 8. Two different test colours lie at least 180
// apart in two channels, so the tolerance cannot confuse them.
void expect_near_colour(const WorkingImage& image, std::array<int, 3> expected) {
  const auto seen = middle_colour(image);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(seen[c], expected[c], 8) << "channel " << c;
}

constexpr std::array<std::uint8_t, 3> RED = {220, 20, 20};
constexpr std::array<std::uint8_t, 3> GREEN = {20, 200, 20};
constexpr std::array<std::uint8_t, 3> BLUE = {20, 20, 220};

std::array<int, 3> as_ints(std::array<std::uint8_t, 3> c) { return {c[0], c[1], c[2]}; }

// ---- Development ---------------------------------------------------------------

TEST(DevelopRaw, DngGivesSixteenOrEightBitsWithTheNoteAndNoMetadata) {
  TempDir dir;
  const auto path = dir / "sensor.dng";
  write_dng(path, 64, 48);
  for (const bool keep16 : {true, false}) {
    SCOPED_TRACE(keep16);
    const auto decoded = develop_raw(path, keep16);
    ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
    EXPECT_EQ(decoded->image.layout, keep16 ? PixelLayout::RGB16 : PixelLayout::RGB8);
    // The developed picture may lose some pixels at the border, so up to four fewer than 64 and 48
    // are accepted. The sample count further down is therefore taken from the delivered size.
    EXPECT_GE(decoded->image.width, 60U);
    EXPECT_GE(decoded->image.height, 44U);
    EXPECT_EQ(decoded->notes, std::vector<std::string>{RAW_DEVELOPED_NOTE});
    EXPECT_FALSE(decoded->exif.has_value());
    EXPECT_FALSE(decoded->icc_profile.has_value());
    const std::size_t count = std::size_t{decoded->image.width} * decoded->image.height * 3;
    if (keep16) {
      const auto& s = decoded->image.samples16();
      ASSERT_EQ(s.size(), count);
      EXPECT_GT(*std::max_element(s.begin(), s.end()), 255);  // really 16-bit, not 8 bits widened
    } else {
      ASSERT_EQ(decoded->image.samples8().size(), count);
    }
  }
}

TEST(DevelopRaw, DecodeImageKeepsTheDevelopmentAsDelivered) {
  TempDir dir;
  const auto path = dir / "sensor.dng";
  write_dng(path, 64, 48);
  // The same file is developed twice at the same depth. Equal images mean that decode_image
  // neither turned nor converted the pixels, and that development is repeatable.
  const auto developed = develop_raw(path, false);
  const auto decoded = decode_image(path, SourceKind::CameraRaw, false);
  ASSERT_TRUE(developed.has_value());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image, developed->image);
}

struct ErrorCase {
  std::string text;
  ConversionError::Kind kind;
};

class ClassifyRawError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ClassifyRawError, ByItsWords) {
  EXPECT_EQ(classify_raw_error(GetParam().text).kind(), GetParam().kind);
}

// The pairs show how much of a phrase counts: "UNSUPPORTED" matches in capitals, while "know how
// to" without the rest of the phrase does not and falls to Corrupt.
INSTANTIATE_TEST_SUITE_P(
    Texts, ClassifyRawError,
    ::testing::Values(ErrorCase{"Couldn't find CAMERA \"X\" \"Y\"", ConversionError::Kind::Unsupported},
                      ErrorCase{"LibRaw: Unsupported file format or not RAW file", ConversionError::Kind::Unsupported},
                      ErrorCase{"UNSUPPORTED compression", ConversionError::Kind::Unsupported},
                      ErrorCase{"Don't Know How To Decode this", ConversionError::Kind::Unsupported},
                      ErrorCase{"LibRaw: Corrupted data or unexpected EOF", ConversionError::Kind::Corrupt},
                      ErrorCase{"LibRaw: Input/output error", ConversionError::Kind::Corrupt},
                      ErrorCase{"know how to", ConversionError::Kind::Corrupt},
                      ErrorCase{"", ConversionError::Kind::Corrupt}));

TEST(DevelopRaw, AFileThatCannotBeOpenedIsUnsupported) {
  TempDir dir;
  const auto decoded = develop_raw(dir / "gone.nef", true);
  ASSERT_FALSE(decoded.has_value());
  // Unsupported, not a kind of its own for a missing file; use_raw_preview gives the same kind for
  // a path it cannot read.
  EXPECT_EQ(decoded.error().kind(), ConversionError::Kind::Unsupported);
}

// Sets the inline value of a LONG entry of a little-endian TIFF's IFD0.
void patch_ifd0_long(Bytes& tiff, std::uint16_t tag, std::uint32_t value) {
  // Low byte first. The helper relies on a little-endian file, which is what TIFFOpen writes on a
  // little-endian host.
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(tiff[at] | tiff[at + 1] << 8); };
  // Offset of the first directory, from bytes 4 to 7. The top byte is widened before its shift,
  // since an int shifted by 24 could run into the sign bit.
  const std::size_t ifd = tiff[4] | tiff[5] << 8 | tiff[6] << 16 | static_cast<std::size_t>(tiff[7]) << 24;
  // The directory starts with a two-byte count, followed by entries of 12 bytes: tag, type, count
  // and, at + 8, the value.
  for (std::size_t i = 0, at = ifd + 2; i < u16(ifd); ++i, at += 12) {
    if (u16(at) != tag) continue;
    // For 60000, EA60 in hexadecimal, the bytes written are 60 EA 00 00. The entry's type is not
    // looked at: in little-endian order a value under 65536 reads the same as SHORT or LONG.
    for (std::size_t b = 0; b < 4; ++b) tiff[at + 8 + b] = static_cast<std::uint8_t>(value >> (8 * b));
    return;
  }
  ADD_FAILURE() << "no tag " << tag;
}

// LibRaw knows the DNG but its sensor data runs past the end of the file:
// Corrupt, and the preview the file also holds is not tried.
TEST(DevelopRaw, AnErrorOutsideTheWordsIsCorruptWithoutPreview) {
  TempDir dir;
  const auto path = dir / "cut.dng";
  // The JPEG goes in as the XMP packet, which puts a readable preview behind the sensor data while
  // the file stays a DNG that LibRaw knows.
  write_dng(path, 64, 48, solid_jpeg(80, 60, RED));
  Bytes bytes = testing::read_bytes(path);
  // The strip holds 64 × 48 × 2 = 6144 bytes but now starts 64 bytes before the end of the file,
  // so 6080 of them are missing.
  patch_ifd0_long(bytes, 273, static_cast<std::uint32_t>(bytes.size() - 64));  // StripOffsets
  TempDir::write_at(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const auto decoded = develop_raw(path, true);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), ConversionError::Kind::Corrupt);
  // The preview is usable on its own, which shows that develop_raw passed over it and did not
  // merely fail to find one.
  EXPECT_TRUE(use_raw_preview(path).has_value());
}

// A DNG whose header claims a sensor of 60000 × 60000: too large, before
// LibRaw reads or allocates its data.
TEST(DevelopRaw, AClaimedSizeBeyondTheLimitIsTooLarge) {
  TempDir dir;
  const auto path = dir / "huge.dng";
  write_dng(path, 64, 48);
  Bytes bytes = testing::read_bytes(path);
  // Just the header changes: it claims 3.6 billion pixels while the file keeps its 6144 bytes of
  // sensor data.
  patch_ifd0_long(bytes, 256, 60000);  // ImageWidth
  patch_ifd0_long(bytes, 257, 60000);  // ImageLength
  TempDir::write_at(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const auto decoded = develop_raw(path, true);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), ConversionError::failed("la imagen es demasiado grande"));
}

// ---- Previews ----------------------------------------------------------------

TEST(UseRawPreview, TakesTheLargestPreview) {
  TempDir dir;
  // The largest preview stands between smaller ones, so taking the first or the last would give a
  // wrong picture. By pixels they rank 24000000, 1745280 and 19200.
  const auto path = dir.write("unknown.orf", join({text_bytes("VLMRAW01"), filler(500, 1), solid_jpeg(160, 120, RED),
                                                   filler(3000, 2), solid_jpeg(6000, 4000, BLUE), filler(100, 3),
                                                   solid_jpeg(1616, 1080, GREEN), filler(700, 4)}));
  const auto decoded = develop_raw(path, true);
  ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
  EXPECT_EQ(decoded->image.width, 6000U);
  EXPECT_EQ(decoded->image.height, 4000U);
  // 16 bits were asked for, but the preview is an 8-bit JPEG and is delivered as such.
  EXPECT_EQ(decoded->image.layout, PixelLayout::RGB8);
  expect_near_colour(decoded->image, as_ints(BLUE));
  EXPECT_EQ(decoded->notes, std::vector<std::string>{preview_note(6000, 4000)});
  EXPECT_FALSE(decoded->exif.has_value());
  EXPECT_FALSE(decoded->icc_profile.has_value());
}

TEST(UseRawPreview, TakesTheNextWhenTheLargestIsDamaged) {
  TempDir dir;
  const Bytes damaged = damage_huffman_table(solid_jpeg(6000, 4000, BLUE));
  // With unreadable headers the damaged JPEG would not become a candidate at all, and the test
  // would pass without trying the fallback.
  ASSERT_TRUE(probe_embedded_jpeg(damaged, 0).has_value());  // its headers still read
  const auto path = dir.write("unknown.orf", join({filler(64, 9), solid_jpeg(160, 120, RED), damaged,
                                                   solid_jpeg(1616, 1080, GREEN)}));
  const auto decoded = develop_raw(path, false);
  ASSERT_TRUE(decoded.has_value());
  // The small red preview comes first in the file, so 1616 × 1080 shows that the next choice goes
  // by size and not by position.
  EXPECT_EQ(decoded->image.width, 1616U);
  EXPECT_EQ(decoded->image.height, 1080U);
  expect_near_colour(decoded->image, as_ints(GREEN));
  EXPECT_EQ(decoded->notes, std::vector<std::string>{preview_note(1616, 1080)});
}

// A preview cut short inside the file runs into whatever follows it: it is
// damaged, and the next one is taken.
TEST(UseRawPreview, TakesTheNextWhenTheLargestIsCutShort) {
  TempDir dir;
  const Bytes whole = testing::make_rgb_jpeg(600, 400, testing::busy_picture(600, 400).samples, 90);
  // The half that is kept must still contain the frame header, so that the cut preview ranks first
  // with 240000 pixels against 19200 and is rejected while decoding.
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  // The two places fail differently: ahead of another preview the decoder runs into foreign bytes,
  // at the end of the file the data stop.
  for (const bool at_the_end : {false, true}) {
    SCOPED_TRACE(at_the_end ? "at the end of the file" : "before another preview");
    const Bytes file = at_the_end ? join({TIFF_HEADER, filler(64, 3), solid_jpeg(160, 120, GREEN), filler(64, 4), cut})
                                  : join({TIFF_HEADER, filler(64, 3), cut, filler(64, 4), solid_jpeg(160, 120, GREEN)});
    const auto path = dir.write("cut.nef", file);
    const auto decoded = develop_raw(path, false);
    ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
    EXPECT_EQ(decoded->image.width, 160U);
    EXPECT_EQ(decoded->image.height, 120U);
    expect_near_colour(decoded->image, as_ints(GREEN));
  }
}

TEST(UseRawPreview, EqualPixelCountsTakeTheLaterOne) {
  TempDir dir;
  // Both have 20000 pixels; the swapped sides and the colours tell which one was taken.
  const auto path = dir.write("twins.rw2", join({filler(32, 5), solid_jpeg(200, 100, RED), filler(32, 6),
                                                 solid_jpeg(100, 200, GREEN)}));
  const auto decoded = use_raw_preview(path);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, 100U);
  EXPECT_EQ(decoded->image.height, 200U);
  expect_near_colour(decoded->image, as_ints(GREEN));
}

TEST(ProbeEmbeddedJpeg, ReadsTheFrameSizeAtTheOffset) {
  const Bytes bytes = join({filler(10, 0), solid_jpeg(33, 17, RED)});
  // The first number is the pixel count, 33 × 17 = 561, and the second the offset at which the
  // JPEG starts.
  EXPECT_EQ(probe_embedded_jpeg(bytes, 10), (PreviewCandidate{33 * 17, 10}));
  EXPECT_FALSE(probe_embedded_jpeg(bytes, 0).has_value());
  // Sixteen bytes leave six of the JPEG after the filler, too few to reach its frame header.
  const Bytes cut(bytes.begin(), bytes.begin() + 16);
  EXPECT_FALSE(probe_embedded_jpeg(cut, 10).has_value());
}

// The orientation of the picture after decode_image has turned it.
std::uint16_t orientation_of(const DecodedImage& decoded) {
  // 0 is no valid EXIF orientation, so a missing block cannot be mistaken for the value 1.
  return decoded.exif ? read_exif_orientation(*decoded.exif) : 0;
}

TEST(UseRawPreview, TiffHeaderOrientationTurnsAPreviewWithoutExif) {
  TempDir dir;
  const Bytes tiff = build_exif({}, 6);  // "II" 2A 00, IFD0 with Orientation 6
  // The EXIF structure doubles as the start of the raw file, since both are a TIFF header with a
  // directory.
  const auto path = dir.write("turned.nef", join({tiff, filler(40, 7), solid_jpeg(300, 200, RED)}));
  const auto decoded = decode_image(path, SourceKind::CameraRaw, true);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, 200U);
  EXPECT_EQ(decoded->image.height, 300U);
  // The note gives the preview's size before turning, although the picture is now 200 × 300.
  EXPECT_EQ(decoded->notes, std::vector<std::string>{preview_note(300, 200)});
  ASSERT_TRUE(decoded->exif.has_value());
  const auto directory = read_exif_ifd0(*decoded->exif);
  ASSERT_TRUE(directory.has_value());
  ASSERT_EQ(directory->entries.size(), 1U);
  EXPECT_EQ(directory->entries[0].tag, EXIF_ORIENTATION_TAG);
  // The pixels are already turned, so the stored orientation must be back at 1; a leftover 6 would
  // make viewers turn the picture a second time.
  EXPECT_EQ(orientation_of(*decoded), 1);
}

TEST(UseRawPreview, BigEndianTiffHeaderToo) {
  TempDir dir;
  // MM 00 2A, first IFD at 8, one entry: Orientation SHORT 1 = 8.
  const Bytes tiff = {'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  // Calls use_raw_preview directly, which passes the orientation on in the EXIF block and leaves
  // the turning to decode_image, so the 8 can still be read here.
  const auto decoded = use_raw_preview(dir.write("big.pef", join({tiff, solid_jpeg(30, 20, RED)})));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(decoded->exif.has_value());
  EXPECT_EQ(read_exif_orientation(*decoded->exif), 8);
}

TEST(UseRawPreview, Cmt1BoxOrientationTurnsAPreviewWithoutExif) {
  TempDir dir;
  // The structure follows the letters CMT1 directly. The file does not begin with a TIFF header,
  // so the orientation has to be found through those letters.
  const auto path = dir.write("box.cr3", join({text_bytes("\0\0\0\x18VLMRbox "), text_bytes("CMT1"), build_exif({}, 8),
                                               filler(40, 8), solid_jpeg(300, 200, GREEN)}));
  const auto decoded = decode_image(path, SourceKind::CameraRaw, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, 200U);
  EXPECT_EQ(decoded->image.height, 300U);
  EXPECT_EQ(decoded->notes, std::vector<std::string>{preview_note(300, 200)});
  EXPECT_EQ(orientation_of(*decoded), 1);
}

TEST(UseRawPreview, WithoutTiffHeaderOrCmt1APreviewIsNotTurned) {
  TempDir dir;
  const auto path = dir.write("plain.raf", join({text_bytes("VLMRAW02"), filler(40, 8), solid_jpeg(300, 200, GREEN)}));
  const auto decoded = decode_image(path, SourceKind::CameraRaw, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, 300U);
  EXPECT_EQ(decoded->image.height, 200U);
  EXPECT_FALSE(decoded->exif.has_value());
}

TEST(UseRawPreview, ThePreviewsOwnExifWinsOverTheRawOrientation) {
  TempDir dir;
  const std::vector<BasicExifPair> make = {{271, "Velmarind"}};
  const Bytes own = build_exif(make, 1);
  // The two sources contradict each other: the raw header says 6, the preview says 1. A result of
  // 200 × 300 would mean that the header won.
  const auto path = dir.write("own.nef", join({build_exif({}, 6), solid_jpeg(300, 200, RED, {own, {}})}));
  const auto decoded = decode_image(path, SourceKind::CameraRaw, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->image.width, 300U);
  EXPECT_EQ(decoded->exif, own);
}

class PreviewUnsupported : public ::testing::TestWithParam<Bytes> {};

TEST_P(PreviewUnsupported, FailsAsUnsupported) {
  TempDir dir;
  const auto path = dir.write("nothing.arw", GetParam());
  for (const bool keep16 : {true, false}) {
    const auto decoded = develop_raw(path, keep16);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), ConversionError::Kind::Unsupported);
  }
}

// The files fail at different stages, from no start marker at all to the last one, whose 40 × 30
// preview has readable headers but damaged pixels and no other preview to replace it.
INSTANTIATE_TEST_SUITE_P(Files, PreviewUnsupported,
                         ::testing::Values(filler(5000, 3),                                       // no FF D8 FF
                                           Bytes{},                                               // empty
                                           Bytes{0xFF, 0xD8},                                     // too short
                                           join({filler(100, 1), Bytes{0xFF, 0xD8, 0xFF, 0xE0}}),  // headers cut
                                           join({filler(100, 2), damage_huffman_table(solid_jpeg(40, 30, RED))})));

TEST(UseRawPreview, AnUnreadableFileIsUnsupported) {
  TempDir dir;
  const auto decoded = use_raw_preview(dir / "gone.dng");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), ConversionError::Kind::Unsupported);
}

TEST(UseRawPreview, APlainJpegWithARawExtensionComesOutWithItsOwnMetadata) {
  TempDir dir;
  const std::vector<BasicExifPair> make = {{271, "Velmarind"}, {272, "Banco"}};
  JpegParts parts;
  parts.exif = build_exif(make, 1);
  // Not a real profile: these 300 bytes just have to come out unchanged, which shows that the
  // profile is carried along and not interpreted.
  parts.icc = filler(300, 11);
  const auto path = dir.write("photo.nef", solid_jpeg(320, 240, BLUE, parts));
  const auto decoded = decode_image(path, SourceKind::CameraRaw, true);
  ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
  EXPECT_EQ(decoded->image.width, 320U);
  EXPECT_EQ(decoded->image.height, 240U);
  expect_near_colour(decoded->image, as_ints(BLUE));
  EXPECT_EQ(decoded->notes, std::vector<std::string>{preview_note(320, 240)});
  EXPECT_EQ(decoded->icc_profile, parts.icc);
  EXPECT_EQ(decoded->exif, parts.exif);
}

// ---- Whole jobs ------------------------------------------------------------------

// The bits per sample of a PNG or TIFF output.
int stored_depth(const std::filesystem::path& output, std::string_view target) {
  // The depth follows 8 signature bytes, the chunk's length and type with 4 each, and width and
  // height with 4 each: 8 + 8 + 8 = 24. A shorter file makes at() throw.
  if (target == "png") return testing::read_bytes(output).at(24);  // IHDR bit depth
  TIFF* tif = TIFFOpen(output.c_str(), "r");
  // 0 is no real depth, so an output that cannot be opened fails the caller's comparison.
  if (tif == nullptr) return 0;
  std::uint16_t bits = 0;
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFClose(tif);
  return bits;
}

class RawJob : public ::testing::TestWithParam<std::string> {};

// 16 bits are developed for png and tiff; webp and jpeg get an 8-bit
// development, so nothing is narrowed (no depth note) and no EXIF comes along.
TEST_P(RawJob, DevelopsADngAtTheTargetsDepth) {
  const std::string& target = GetParam();
  TempDir source_dir;
  TempDir output_dir;
  JobSpec job;
  job.item.path = source_dir / "sensor.dng";
  write_dng(job.item.path, 64, 48);
  job.item.name = "sensor.dng";
  job.item.ext = "dng";
  job.targetFormat = engine::find_target_format(target);
  const auto outcome = convert_job(job, output_dir.path(), ConflictPolicy::Rename);
  ASSERT_TRUE(outcome.has_value()) << static_cast<int>(outcome.error().kind());
  // A job can end without an error and still hold another outcome than Converted; get_if then
  // gives null.
  const auto* converted = std::get_if<Converted>(&*outcome);
  ASSERT_NE(converted, nullptr);
  EXPECT_EQ(converted->notes, std::vector<std::string>{RAW_DEVELOPED_NOTE});
  // The jpeg target writes files ending in jpg; the other target names double as extensions.
  const std::string output = "sensor." + std::string(target == "jpeg" ? "jpg" : target);
  // Comparing the full listing also shows that nothing else, such as a temporary file, stays in
  // the output directory.
  EXPECT_EQ(testing::list_names(output_dir.path()), std::vector<std::string>{output});
  const Bytes bytes = testing::read_bytes(output_dir / output);
  if (target == "png" || target == "tiff") {
    EXPECT_EQ(stored_depth(output_dir / output, target), 16);
  }
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin("Exif"), std::end("Exif") - 1), bytes.end());
}

INSTANTIATE_TEST_SUITE_P(Targets, RawJob, ::testing::Values("png", "tiff", "webp", "jpeg"));

TEST(RawJob, AnUnknownRawComesOutAsItsPreview) {
  TempDir source_dir;
  TempDir output_dir;
  JobSpec job;
  job.item.path = source_dir.write("unknown.orf", join({filler(100, 1), solid_jpeg(640, 480, GREEN)}));
  job.item.name = "unknown.orf";
  job.item.ext = "orf";
  job.targetFormat = engine::find_target_format("png");
  const auto outcome = convert_job(job, output_dir.path(), ConflictPolicy::Rename);
  ASSERT_TRUE(outcome.has_value());
  const auto* converted = std::get_if<Converted>(&*outcome);
  ASSERT_NE(converted, nullptr);
  // Must come before front(), which is undefined on an empty vector. Further notes may follow the
  // first.
  ASSERT_FALSE(converted->notes.empty());
  EXPECT_EQ(converted->notes.front(), preview_note(640, 480));
  EXPECT_EQ(testing::list_names(output_dir.path()), std::vector<std::string>{"unknown.png"});
}

}  // namespace
}  // namespace velmarind::engine::raster
