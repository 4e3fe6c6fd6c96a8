/*
 * Checks how detect_source_kind combines a file's leading bytes with a separately passed
 * extension. The table test writes each row to a temporary file whose own name has no extension,
 * so the row alone decides both inputs. There a matching signature wins over the extension, and an
 * svg or tga extension fills in when no signature matches. Camera raw extensions are settled
 * without needing the file at all, while an unreadable file gives no kind.
 */
#include "engine/raster/source_kind.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmarind::engine::raster {
namespace {

using velmarind::testing::TempDir;

// Appends value by value so that zero bytes stay in the string; converting a plain literal would
// stop at the first one. The cast keeps one byte per value.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// The box size goes out big-endian with only its low 16 bits. The default 24 gives 00 00 00 18,
// while 256 gives 00 00 01 00, the same four bytes as the bare icon row in the table.
std::string ftyp(std::string_view brand, int first_box_size = 24) {
  return bytes({0, 0, first_box_size >> 8, first_box_size & 0xFF}) + "ftyp" + std::string(brand) + bytes({0, 0, 0, 0});
}

const std::string PNG_SIGNATURE = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});

TEST(DetectSourceKind, SignaturesDecideBeforeNames) {
  const struct {
    std::string content;
    std::string_view ext;
    std::optional<SourceKind> expected;
  } cases[] = {
      {PNG_SIGNATURE + "rest", "jpg", SourceKind::Png},
      {PNG_SIGNATURE.substr(0, 7), "png", std::nullopt},  // seven bytes are not enough
      {PNG_SIGNATURE.substr(0, 7), "svg", SourceKind::Svg},
      {bytes({0xFF, 0xD8, 0xFF}), "png", SourceKind::Jpeg},
      {bytes({0xFF, 0xD8}), "", std::nullopt},
      {"RIFF" + bytes({1, 2, 3, 4}) + "WEBPVP8 ", "", SourceKind::Webp},
      {"RIFF" + bytes({1, 2, 3, 4}) + "WAVEfmt ", "", std::nullopt},
      {bytes({'I', 'I', 0x2A, 0}), "", SourceKind::Tiff},
      {bytes({'M', 'M', 0, 0x2A}), "", SourceKind::Tiff},
      {bytes({'I', 'I', 0x2B, 0}), "", SourceKind::Tiff},  // BigTIFF
      {bytes({'M', 'M', 0, 0x2B}), "tga", SourceKind::Tiff},
      {bytes({'I', 'I', 0x2C, 0}), "", std::nullopt},
      {ftyp("avif"), "", SourceKind::Avif},
      {ftyp("avis"), "", SourceKind::Avif},
      {ftyp("heic"), "", SourceKind::Heif},
      {ftyp("mif1"), "", SourceKind::Heif},
      {ftyp("HEIC"), "", std::nullopt},  // brands are case-sensitive
      {ftyp("AVIF"), "", std::nullopt},
      {ftyp("isom"), "", std::nullopt},
      {ftyp("isom", 256), "", SourceKind::Ico},  // a 256-byte first box reads as an icon header
      {ftyp("heic", 256), "", SourceKind::Heif},
      {"GIF87a", "", SourceKind::Gif},
      {"GIF89a", "", SourceKind::Gif},
      {"GIF90a", "", std::nullopt},
      {"BM", "", SourceKind::Bmp},
      {"BM<svg>", "svg", SourceKind::Bmp},
      {bytes({0, 0, 1, 0}), "", SourceKind::Ico},
      {"", "", std::nullopt},
      {"", "SVGZ", SourceKind::Svg},
      {"<svg/>", "svg", SourceKind::Svg},
      {"", "TGA", SourceKind::Tga},
      {"<svg/>", "", std::nullopt},
  };
  TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    // The increment happens while naming the file, so the failure message subtracts one to report
    // the same row.
    auto file = dir.write("f" + std::to_string(i++), c.content);
    EXPECT_EQ(detect_source_kind(file, c.ext), c.expected) << "case " << i - 1 << " ext " << c.ext;
  }
}

TEST(DetectSourceKind, CameraRawByExtensionWithoutReading) {
  TempDir dir;
  auto jpeg = dir.write("photo.CR2", bytes({0xFF, 0xD8, 0xFF}));
  EXPECT_EQ(detect_source_kind(jpeg, "CR2"), SourceKind::CameraRaw);
  EXPECT_EQ(detect_source_kind(dir / "missing.dng", "Dng"), SourceKind::CameraRaw);
  // A TIFF-based RAW under another name, or with no extension given, is read.
  auto nef = dir.write("photo.tif", bytes({'M', 'M', 0, 0x2A, 0, 0, 0, 8}));
  EXPECT_EQ(detect_source_kind(nef, "tif"), SourceKind::Tiff);
  EXPECT_EQ(detect_source_kind(nef, ""), SourceKind::Tiff);
  for (auto ext : RAW_EXTENSIONS) EXPECT_TRUE(is_raw_extension(ext)) << ext;
  EXPECT_FALSE(is_raw_extension("tif"));
}

TEST(DetectSourceKind, UnreadableGivesNone) {
  TempDir dir;
  EXPECT_EQ(detect_source_kind(dir / "missing.png", "png"), std::nullopt);
  // Being unreadable outranks the extension: an empty but readable file with the extension SVGZ
  // still gives Svg in the table.
  EXPECT_EQ(detect_source_kind(dir.path(), "svg"), std::nullopt);  // a folder
}

TEST(IsHeifBrand, TheTenBrands) {
  auto brand = [](std::string_view s) {
    // The copy has no bounds check, so a brand passed here must not exceed four characters.
    std::array<std::uint8_t, 4> b{};
    std::copy(s.begin(), s.end(), b.begin());
    return b;
  };
  for (auto yes : {"mif1", "msf1", "heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"}) {
    EXPECT_TRUE(is_heif_brand(brand(yes))) << yes;
  }
  for (auto no : {"mif2", "heia", "hevd", "avif", "Heic", "isom", "mp41"}) EXPECT_FALSE(is_heif_brand(brand(no))) << no;
}

}  // namespace
}  // namespace velmarind::engine::raster
