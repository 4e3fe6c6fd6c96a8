/*
 * Checks the WEBP encoder by comparing its output, byte for byte, with what libwebp writes when
 * the test sets the configuration fields itself. A generated pixel pattern goes both to
 * encode_webp and to a direct libwebp call, and the result is then parsed and decoded to confirm
 * size, alpha and format. Further tests fix the edges: 16-bit layouts, the limit of 16383 pixels a
 * side, an empty picture and the text of encoder errors.
 */
#include "engine/raster/encode_webp.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <webp/decode.h>
#include <webp/encode.h>

namespace velmarind::engine::raster {
namespace {

// Builds interleaved 8-bit rows, top to bottom, that vary in both directions. Values wrap at 256:
// x = 30 gives 270, stored as 14.
WorkingImage pattern(std::uint32_t width, std::uint32_t height, bool alpha) {
  const unsigned channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> samples;
  samples.reserve(std::size_t{width} * height * channels);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      samples.push_back(static_cast<std::uint8_t>(x * 9));
      samples.push_back(static_cast<std::uint8_t>(y * 13));
      samples.push_back(static_cast<std::uint8_t>(x ^ y));
      // A pixel with alpha 0 still carries colour, as (1, 2) does with 9, 26 and 3, so a test can
      // tell whether hidden samples survive.
      if (alpha) samples.push_back(static_cast<std::uint8_t>((x + y) % 3 == 0 ? 0 : 200));
    }
  }
  return WorkingImage{width, height, alpha ? PixelLayout::RGBA8 : PixelLayout::RGB8, std::move(samples)};
}

struct WebpContents {
  int width = 0;
  int height = 0;
  bool has_alpha = false;
  int format = 0;  // 1 lossy, 2 lossless
  std::vector<std::uint8_t> rgba;
};

WebpContents read_webp(const std::vector<std::uint8_t>& file) {
  WebpContents out;
  WebPBitstreamFeatures features;
  // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and does not
  // compile in a function that must return one.
  EXPECT_EQ(WebPGetFeatures(file.data(), file.size(), &features), VP8_STATUS_OK);
  out.has_alpha = features.has_alpha != 0;
  out.format = features.format;
  std::uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &out.width, &out.height);
  if (rgba == nullptr) {
    ADD_FAILURE() << "libwebp could not decode the file";
    return out;
  }
  // The decoded buffer belongs to libwebp, so its four bytes per pixel are copied before WebPFree
  // releases it.
  out.rgba.assign(rgba, rgba + std::size_t(out.width) * out.height * 4);
  WebPFree(rgba);
  return out;
}

// The same picture encoded by libwebp directly, with the fields set by hand.
std::vector<std::uint8_t> reference_encoding(const WorkingImage& image, const WebPConfig& config) {
  WebPPicture picture;
  WebPPictureInit(&picture);
  // Must be set before the import, which fills either the ARGB or the YUV planes according to this
  // flag.
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  const bool alpha = image.layout == PixelLayout::RGBA8;
  if (alpha) {
    // The stride is in bytes, not pixels: a row of 48 RGBA pixels is 192.
    WebPPictureImportRGBA(&picture, image.samples8().data(), static_cast<int>(image.width * 4));
  } else {
    WebPPictureImportRGB(&picture, image.samples8().data(), static_cast<int>(image.width * 3));
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  EXPECT_NE(WebPEncode(&config, &picture), 0);
  // Copied before the clear, which frees the writer's memory.
  std::vector<std::uint8_t> bytes(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&picture);
  return bytes;
}

TEST(EncodeWebp, EachPresetEncodesAsLibwebpDoesWithThoseFields) {
  struct Case {
    Preset preset;
    int lossless, method, exact, sharp;
    float quality;
  };
  const Case cases[] = {
      {Preset::Lossless, 1, 5, 1, 0, 80},
      {Preset::Balanced, 0, 4, 0, 1, 85},
      {Preset::Compact, 0, 5, 0, 1, 70},
  };
  for (const bool alpha : {false, true}) {
    const WorkingImage image = pattern(48, 40, alpha);
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.preset));
      WebPConfig config;
      // Gives the fields that the table does not name their libwebp defaults; a difference in one
      // of those would also show in the byte comparison.
      ASSERT_NE(WebPConfigInit(&config), 0);
      config.lossless = c.lossless;
      config.quality = c.quality;
      config.method = c.method;
      config.exact = c.exact;
      config.use_sharp_yuv = c.sharp;
      config.alpha_quality = 100;
      auto encoded = encode_webp(image, c.preset);
      ASSERT_TRUE(encoded.has_value());
      EXPECT_EQ(*encoded, reference_encoding(image, config));
      const WebpContents contents = read_webp(*encoded);
      EXPECT_EQ(contents.width, 48);
      EXPECT_EQ(contents.height, 40);
      EXPECT_EQ(contents.has_alpha, alpha);
      EXPECT_EQ(contents.format, c.lossless ? 2 : 1);
    }
  }
}

TEST(EncodeWebp, LosslessKeepsEverySampleEvenUnderFullTransparency) {
  // With the exact field at 0, libwebp may alter colours under alpha 0 to compress better, so this
  // comparison fails if the Lossless preset loses that field.
  const WorkingImage image = pattern(31, 7, true);
  auto encoded = encode_webp(image, Preset::Lossless);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(read_webp(*encoded).rgba, image.samples8());
}

TEST(EncodeWebp, TakesOnlyEightBitLayouts) {
  const WorkingImage rgb16{1, 1, PixelLayout::RGB16, std::vector<std::uint16_t>{1, 2, 3}};
  const WorkingImage rgba16{1, 1, PixelLayout::RGBA16, std::vector<std::uint16_t>{1, 2, 3, 4}};
  EXPECT_EQ(encode_webp(rgb16, Preset::Balanced).error(), ConversionError::unsupported());
  EXPECT_EQ(encode_webp(rgba16, Preset::Balanced).error(), ConversionError::unsupported());
}

TEST(EncodeWebp, SidesOf16384AndMoreFail) {
  for (const auto& [width, height] : {std::pair{16384u, 1u}, std::pair{1u, 16384u}}) {
    auto encoded = encode_webp(pattern(width, height, false), Preset::Balanced);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error(), ConversionError::failed("WEBP admite hasta 16383 px por lado"));
  }
}

TEST(EncodeWebp, TheLargestPictureEncodes) {
  // 16383 × 16383 RGB is 805 MB of samples; one plain colour keeps the
  // encoder quick.
  WorkingImage image{16383, 16383, PixelLayout::RGB8, std::vector<std::uint8_t>(std::size_t{16383} * 16383 * 3, 90)};
  auto encoded = encode_webp(image, Preset::Balanced);
  // Gives back the 805 MB of samples before the checks, as the encoded file is enough from here
  // on.
  image = {};
  ASSERT_TRUE(encoded.has_value());
  int width = 0;
  int height = 0;
  // Reads the size from the header alone; a full decode to RGBA would need over a gigabyte.
  ASSERT_NE(WebPGetInfo(encoded->data(), encoded->size(), &width, &height), 0);
  EXPECT_EQ(width, 16383);
  EXPECT_EQ(height, 16383);
}

TEST(EncodeWebp, EncoderErrorsNameLibwebpsEnumerator) {
  auto encoded = encode_webp(WorkingImage{0, 0, PixelLayout::RGB8, std::vector<std::uint8_t>{}}, Preset::Balanced);
  ASSERT_FALSE(encoded.has_value());
  // libwebp refuses to import an empty picture without setting a code of
  // its own, so the picture's code is still the one it started with.
  EXPECT_EQ(encoded.error(), ConversionError::failed("WEBP: VP8_ENC_OK"));
  // The lookup takes the plain number of the enumerator, here the first, one in the middle and the
  // closing one.
  EXPECT_EQ(webp_error_name(0), "VP8_ENC_OK");
  EXPECT_EQ(webp_error_name(4), "VP8_ENC_ERROR_INVALID_CONFIGURATION");
  EXPECT_EQ(webp_error_name(11), "VP8_ENC_ERROR_LAST");
}

}  // namespace
}  // namespace velmarind::engine::raster
