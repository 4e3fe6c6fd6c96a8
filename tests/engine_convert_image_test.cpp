#include "engine/raster/convert_image.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/raster/encode_png.hpp"
#include "engine/raster/exif.hpp"

namespace velmarind::engine::raster {
namespace {

using Bytes = std::vector<std::uint8_t>;

DecodedImage decoded_of(WorkingImage image) {
  DecodedImage decoded;
  decoded.image = std::move(image);
  return decoded;
}

WorkingImage rgba8(Bytes samples) {
  const auto pixels = static_cast<std::uint32_t>(samples.size() / 4);
  return WorkingImage{pixels, 1, PixelLayout::RGBA8, std::move(samples)};
}

WorkingImage rgba16(std::vector<std::uint16_t> samples) {
  const auto pixels = static_cast<std::uint32_t>(samples.size() / 4);
  return WorkingImage{pixels, 1, PixelLayout::RGBA16, std::move(samples)};
}

// A profile with only the header fields the engine reads.
Bytes profile(std::size_t size, std::string_view colour_space, std::string_view signature = "acsp") {
  Bytes bytes(size, 0);
  for (std::size_t i = 0; i < 4 && 16 + i < size; ++i) bytes[16 + i] = static_cast<std::uint8_t>(colour_space[i]);
  for (std::size_t i = 0; i < 4 && 36 + i < size; ++i) bytes[36 + i] = static_cast<std::uint8_t>(signature[i]);
  return bytes;
}

// A little-endian block of exactly `size` bytes: one UNDEFINED entry whose
// value fills the rest.
Bytes exif_of_size(std::size_t size, std::uint16_t extra_tag = 0) {
  const std::uint16_t count = extra_tag == 0 ? 1 : 2;
  const std::size_t value_at = 8 + 2 + 12 * count + 4;
  Bytes block = {'I', 'I', 42, 0, 8, 0, 0, 0, static_cast<std::uint8_t>(count), 0};
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t n, std::uint32_t value) {
    for (const std::uint32_t v : {std::uint32_t{tag}, std::uint32_t{type}}) {
      block.push_back(static_cast<std::uint8_t>(v));
      block.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    for (const std::uint32_t v : {n, value}) {
      for (int k = 0; k < 4; ++k) block.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
  };
  entry(37500, 7, static_cast<std::uint32_t>(size - value_at), static_cast<std::uint32_t>(value_at));
  if (extra_tag != 0) entry(extra_tag, 4, 1, 0);
  block.resize(value_at, 0);
  block.resize(size, 0xAB);
  return block;
}

TEST(FlattenOntoWhite, BlendsEachSampleWithTheExactRounding) {
  const WorkingImage flat = flatten_onto_white(rgba8({200, 100, 0, 128, 200, 100, 0, 0, 200, 100, 0, 255, 1, 2, 3, 1}));
  EXPECT_EQ(flat.layout, PixelLayout::RGB8);
  EXPECT_EQ(flat.width, 4u);
  EXPECT_EQ(flat.samples8(), (Bytes{227, 177, 127, 255, 255, 255, 200, 100, 0, 254, 254, 254}));
}

TEST(AdaptToTarget, JpegGetsFlattenedRgb8WithTheTransparencyNote) {
  const DecodedImage adapted =
      adapt_to_target(decoded_of(rgba8({200, 100, 0, 128, 10, 20, 30, 255})), SourceKind::Png, "jpeg", Preset::Balanced);
  EXPECT_EQ(adapted.image, (WorkingImage{2, 1, PixelLayout::RGB8, Bytes{227, 177, 127, 10, 20, 30}}));
  EXPECT_EQ(adapted.notes, std::vector<std::string>{JPEG_TRANSPARENCY_NOTE});
}

TEST(AdaptToTarget, OpaqueRgbaToJpegKeepsItsColoursWithoutANote) {
  const DecodedImage adapted =
      adapt_to_target(decoded_of(rgba8({1, 2, 3, 255, 250, 251, 252, 255})), SourceKind::Png, "jpeg", Preset::Lossless);
  EXPECT_EQ(adapted.image.samples8(), (Bytes{1, 2, 3, 250, 251, 252}));
  EXPECT_EQ(adapted.image.layout, PixelLayout::RGB8);
  EXPECT_TRUE(adapted.notes.empty());
}

TEST(AdaptToTarget, SixteenBitTransparencyToJpegGivesBothNotesInOrder) {
  const DecodedImage adapted =
      adapt_to_target(decoded_of(rgba16({65535, 32768, 0, 0})), SourceKind::Png, "jpeg", Preset::Balanced);
  EXPECT_EQ(adapted.notes, (std::vector<std::string>{JPEG_TRANSPARENCY_NOTE, JPEG_DEPTH_NOTE}));
  EXPECT_EQ(adapted.image.samples8(), (Bytes{255, 255, 255}));
}

TEST(AdaptToTarget, AnAlphaOf65534CountsAsTransparencyThoughNarrowingMakesItOpaque) {
  const DecodedImage adapted = adapt_to_target(
      decoded_of(rgba16({65535, 32768, 129, 65535, 1000, 2000, 3000, 65534})), SourceKind::Png, "jpeg", Preset::Balanced);
  EXPECT_EQ(adapted.notes, (std::vector<std::string>{JPEG_TRANSPARENCY_NOTE, JPEG_DEPTH_NOTE}));
  // Narrowed first ((v × 255 + 32767) / 65535), then flattened under alpha 255.
  EXPECT_EQ(adapted.image.samples8(), (Bytes{255, 128, 1, 4, 8, 12}));
}

TEST(AdaptToTarget, WebpNarrowsAndKeepsAlphaPngAndTiffKeepSixteenBits) {
  const DecodedImage webp =
      adapt_to_target(decoded_of(rgba16({65535, 128, 129, 32768})), SourceKind::Png, "webp", Preset::Balanced);
  EXPECT_EQ(webp.image, (WorkingImage{1, 1, PixelLayout::RGBA8, Bytes{255, 0, 1, 128}}));
  EXPECT_EQ(webp.notes, std::vector<std::string>{WEBP_DEPTH_NOTE});

  for (const char* target : {"png", "tiff"}) {
    const DecodedImage kept = adapt_to_target(decoded_of(rgba16({1, 2, 3, 4})), SourceKind::Png, target, Preset::Compact);
    EXPECT_EQ(kept.image, rgba16({1, 2, 3, 4})) << target;
    EXPECT_TRUE(kept.notes.empty()) << target;
  }
}

TEST(AdaptToTarget, LossySourceNoteByKindTargetAndPreset) {
  struct Case {
    SourceKind kind;
    const char* target;
    Preset preset;
    const char* name;  // nullptr: no note
  };
  const Case cases[] = {
      {SourceKind::Jpeg, "png", Preset::Balanced, "JPEG"},   {SourceKind::Jpeg, "tiff", Preset::Compact, "JPEG"},
      {SourceKind::Heif, "webp", Preset::Lossless, "HEIC"},  {SourceKind::Avif, "png", Preset::Lossless, "AVIF"},
      {SourceKind::Heif, "webp", Preset::Balanced, nullptr}, {SourceKind::Heif, "jpeg", Preset::Lossless, nullptr},
      {SourceKind::Webp, "png", Preset::Lossless, nullptr},  {SourceKind::Tiff, "webp", Preset::Lossless, nullptr},
      {SourceKind::Png, "tiff", Preset::Lossless, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(static_cast<int>(c.kind)));
    const DecodedImage adapted =
        adapt_to_target(decoded_of(WorkingImage{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}}), c.kind, c.target, c.preset);
    if (c.name == nullptr) {
      EXPECT_TRUE(adapted.notes.empty());
    } else {
      EXPECT_EQ(adapted.notes, std::vector<std::string>{"El original (" + std::string(c.name) +
                                                        ") ya tenía pérdida: se conservan sus píxeles tal cual, "
                                                        "pero el archivo pesará más."});
    }
  }
}

TEST(AdaptToTarget, ColourProfilesAreCheckedForEveryTarget) {
  struct Case {
    Bytes icc;
    bool kept;
    bool noted;
  };
  const Case cases[] = {
      {profile(127, "RGB "), false, false},
      {profile(128, "RGB "), true, false},
      {profile(128, "RGB ", "abcd"), false, false},
      {profile(128, "GRAY"), false, true},
      {profile(500, "CMYK"), false, true},
  };
  for (const char* target : {"png", "jpeg", "webp", "tiff"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + " " + std::to_string(c.icc.size()));
      DecodedImage decoded = decoded_of(WorkingImage{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}});
      decoded.icc_profile = c.icc;
      const DecodedImage adapted = adapt_to_target(std::move(decoded), SourceKind::Png, target, Preset::Balanced);
      EXPECT_EQ(adapted.icc_profile.has_value(), c.kept);
      EXPECT_EQ(adapted.notes, c.noted ? std::vector<std::string>{PROFILE_NOT_RGB_NOTE} : std::vector<std::string>{});
    }
  }
}

TEST(AdaptToTarget, AJpegTakesExifUpTo65000Bytes) {
  for (const auto& [size, kept] : {std::pair{std::size_t{65000}, true}, std::pair{std::size_t{65001}, false}}) {
    DecodedImage decoded = decoded_of(WorkingImage{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}});
    decoded.exif = exif_of_size(size);
    ASSERT_EQ(decoded.exif->size(), size);
    const DecodedImage jpeg = adapt_to_target(decoded, SourceKind::Png, "jpeg", Preset::Balanced);
    EXPECT_EQ(jpeg.exif.has_value(), kept);
    EXPECT_EQ(jpeg.notes, kept ? std::vector<std::string>{} : std::vector<std::string>{JPEG_EXIF_TOO_LARGE_NOTE});
    const DecodedImage png = adapt_to_target(decoded, SourceKind::Png, "png", Preset::Balanced);
    EXPECT_TRUE(png.exif.has_value());
    EXPECT_TRUE(png.notes.empty());
  }
}

TEST(AdaptToTarget, TiffNotesExifAndGpsSubDirectoriesOnce) {
  const std::pair<Bytes, bool> cases[] = {
      {exif_of_size(64, 34665), true},
      {exif_of_size(64, 34853), true},
      {exif_of_size(64), false},
      {Bytes{'M', 'I', 0, 42}, false},
  };
  for (const auto& [block, noted] : cases) {
    DecodedImage decoded = decoded_of(WorkingImage{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}});
    decoded.exif = block;
    EXPECT_EQ(adapt_to_target(decoded, SourceKind::Png, "tiff", Preset::Balanced).notes,
              noted ? std::vector<std::string>{TIFF_EXIF_REDUCED_NOTE} : std::vector<std::string>{});
    EXPECT_TRUE(adapt_to_target(decoded, SourceKind::Png, "png", Preset::Balanced).notes.empty());
  }
}

TEST(AdaptToTarget, NotesFollowTheDecodersInTheirOrder) {
  DecodedImage decoded = decoded_of(rgba16({1, 2, 3, 4}));
  decoded.notes = {"from the decoder"};
  decoded.icc_profile = profile(128, "GRAY");
  decoded.exif = exif_of_size(65001);
  const DecodedImage adapted = adapt_to_target(std::move(decoded), SourceKind::Jpeg, "jpeg", Preset::Balanced);
  EXPECT_EQ(adapted.notes, (std::vector<std::string>{"from the decoder", JPEG_TRANSPARENCY_NOTE, JPEG_DEPTH_NOTE,
                                                     PROFILE_NOT_RGB_NOTE, JPEG_EXIF_TOO_LARGE_NOTE}));
}

TEST(EncodeAdapted, AnotherTargetIsUnsupported) {
  auto encoded = encode_adapted(decoded_of(WorkingImage{1, 1, PixelLayout::RGB8, Bytes{1, 2, 3}}), "gif",
                                Preset::Balanced);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error(), ConversionError::unsupported());
}

TEST(EncodeAdapted, WithoutMetadataTheEncodersBytesAreTheResult) {
  const WorkingImage image{2, 2, PixelLayout::RGB8, Bytes(12, 77)};
  auto encoded = encode_adapted(decoded_of(image), "png", Preset::Balanced);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->bytes, encode_png(image, Preset::Balanced).value());
}

}  // namespace
}  // namespace velmarind::engine::raster
