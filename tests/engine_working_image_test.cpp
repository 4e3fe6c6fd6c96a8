/*
 * Checks the steps that bring decoded pixels into a working image: turning by orientation,
 * conversion of the decoded layouts to RGB or RGBA, and narrowing from 16 to 8 bits. Inputs are
 * tiny hand-made sample lists compared with exact results, except for one large picture and a
 * sweep over all 16-bit values. Samples whose count or type contradicts the layout throw, while
 * bad picture content comes back as an error value. Where no conversion is needed, buffer
 * addresses are compared to prove that the samples were moved.
 */
#include "engine/raster/working_image.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace velmarind::engine::raster {
namespace {

// A source of 3 × 2 pixels A B C / D E F; each pixel's channels carry the
// pixel's letter and the channel number, so a wrong channel order shows too.
template <class Sample>
std::vector<Sample> letters(const std::string& rows, unsigned channels, Sample scale) {
  std::vector<Sample> out;
  for (const char letter : rows) {
    // With scale 10, channel 2 of B is 2 * 10 + 2 = 22. The largest values are 63 for 8 bits and,
    // with scale 10000, 60003 for 16 bits, so neither type overflows.
    for (unsigned k = 0; k < channels; ++k) out.push_back(static_cast<Sample>((letter - 'A' + 1) * scale + k));
  }
  return out;
}

// Width and height are those of the result, after any swap of sides.
struct OrientationCase {
  std::uint16_t orientation;
  std::uint32_t width;
  std::uint32_t height;
  std::string rows;  // the expected output, rows joined
};

// The source is always ABC over DEF. Orientation 6 turns it a quarter clockwise: the left column,
// read upwards, becomes the top row DA, followed by EB and FC.
const OrientationCase kOrientations[] = {
    {2, 3, 2, "CBAFED"}, {3, 3, 2, "FEDCBA"}, {4, 3, 2, "DEFABC"}, {5, 2, 3, "ADBECF"},
    {6, 2, 3, "DAEBFC"}, {7, 2, 3, "FCEBDA"}, {8, 2, 3, "CFBEAD"},
};

TEST(ApplyOrientation, WorkedExampleForEveryOrientationChannelCountAndDepth) {
  for (const auto& c : kOrientations) {
    for (const unsigned channels : {3u, 4u}) {
      SCOPED_TRACE("orientation " + std::to_string(c.orientation) + ", channels " + std::to_string(channels));
      const auto out8 = apply_orientation_8(letters<std::uint8_t>("ABCDEF", channels, 10), 3, 2, channels,
                                            c.orientation);
      EXPECT_EQ(out8.width, c.width);
      EXPECT_EQ(out8.height, c.height);
      EXPECT_EQ(out8.samples, letters<std::uint8_t>(c.rows, channels, 10));

      // The 16-bit samples all lie above 255, so a path that squeezed them through 8 bits would
      // fail.
      const auto out16 = apply_orientation_16(letters<std::uint16_t>("ABCDEF", channels, 10000), 3, 2, channels,
                                              c.orientation);
      EXPECT_EQ(out16.width, c.width);
      EXPECT_EQ(out16.height, c.height);
      EXPECT_EQ(out16.samples, letters<std::uint16_t>(c.rows, channels, 10000));
    }
  }
}

TEST(ApplyOrientation, SwapsTheSidesOnlyForFiveToEight) {
  // All samples are equal, so this test can judge only the sides and the sample count, not the
  // placement of pixels.
  const std::vector<std::uint8_t> pixels(4000u * 3000u * 3u, 7);
  const auto turned = apply_orientation_8(pixels, 4000, 3000, 3, 6);
  EXPECT_EQ(turned.width, 3000u);
  EXPECT_EQ(turned.height, 4000u);
  EXPECT_EQ(turned.samples.size(), pixels.size());
  const auto flipped = apply_orientation_8(pixels, 4000, 3000, 3, 3);
  EXPECT_EQ(flipped.width, 4000u);
  EXPECT_EQ(flipped.height, 3000u);
}

TEST(ApplyOrientation, LeavesOnePixelAndEmptyImagesAlone) {
  const std::vector<std::uint16_t> one = {1, 2, 3, 4};
  for (std::uint16_t o = 2; o <= 8; ++o) {
    const auto out = apply_orientation_16(one, 1, 1, 4, o);
    EXPECT_EQ(out, (OrientedSamples<std::uint16_t>{one, 1, 1})) << o;
  }
  // Zero width needs zero samples, so the count is valid. The sides are still swapped, from 0 by 5
  // to 5 by 0.
  const auto empty = apply_orientation_8({}, 0, 5, 3, 6);
  EXPECT_EQ(empty.width, 5u);
  EXPECT_EQ(empty.height, 0u);
  EXPECT_TRUE(empty.samples.empty());
}

TEST(ApplyOrientation, RefusesASampleCountThatDoesNotMatch) {
  const std::vector<std::uint8_t> short_row(8);
  // Three pixels of three channels need 9 samples, but there are 8.
  EXPECT_THROW(apply_orientation_8(short_row, 3, 1, 3, 6), std::invalid_argument);
  // Here the count does match, 4 * 1 * 2 = 8, so the refusal is due to the two channels.
  EXPECT_THROW(apply_orientation_8(short_row, 4, 1, 2, 6), std::invalid_argument);
}

TEST(ToWorkingImage, SpreadsGrayAndKeepsItsDepthAndAlpha) {
  // Each gray value is repeated for red, green and blue. In the cases with alpha below, the alpha
  // sample follows once and is not repeated.
  auto gray8 = to_working_image({2, 1, DecodedLayout::Gray8, std::vector<std::uint8_t>{10, 200}});
  ASSERT_TRUE(gray8);
  EXPECT_EQ(*gray8, (WorkingImage{2, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{10, 10, 10, 200, 200, 200}}));

  auto gray_alpha8 = to_working_image({1, 1, DecodedLayout::GrayAlpha8, std::vector<std::uint8_t>{9, 128}});
  ASSERT_TRUE(gray_alpha8);
  EXPECT_EQ(*gray_alpha8, (WorkingImage{1, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{9, 9, 9, 128}}));

  auto gray16 = to_working_image({1, 1, DecodedLayout::Gray16, std::vector<std::uint16_t>{1000}});
  ASSERT_TRUE(gray16);
  EXPECT_EQ(*gray16, (WorkingImage{1, 1, PixelLayout::RGB16, std::vector<std::uint16_t>{1000, 1000, 1000}}));

  auto gray_alpha16 = to_working_image({1, 1, DecodedLayout::GrayAlpha16, std::vector<std::uint16_t>{3, 65535}});
  ASSERT_TRUE(gray_alpha16);
  EXPECT_EQ(*gray_alpha16,
            (WorkingImage{1, 1, PixelLayout::RGBA16, std::vector<std::uint16_t>{3, 3, 3, 65535}}));
}

TEST(ToWorkingImage, TakesColourSamplesOverWithoutCopying) {
  struct Case {
    DecodedLayout from;
    PixelLayout to;
    unsigned channels;
    bool wide;
  };
  for (const auto& c : {Case{DecodedLayout::Rgb8, PixelLayout::RGB8, 3, false},
                        Case{DecodedLayout::Rgba8, PixelLayout::RGBA8, 4, false},
                        Case{DecodedLayout::Rgb16, PixelLayout::RGB16, 3, true},
                        Case{DecodedLayout::Rgba16, PixelLayout::RGBA16, 4, true}}) {
    DecodedPixels picture{2, 2, c.from, {}};
    const void* buffer = nullptr;
    if (c.wide) {
      std::vector<std::uint16_t> s(4 * c.channels, 300);
      // The address is taken before the move, because moving a vector hands its buffer on and
      // leaves the source without it.
      buffer = s.data();
      picture.samples = std::move(s);
    } else {
      std::vector<std::uint8_t> s(4 * c.channels, 30);
      buffer = s.data();
      picture.samples = std::move(s);
    }
    auto image = to_working_image(std::move(picture));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->layout, c.to);
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 2u);
    const void* taken = c.wide ? static_cast<const void*>(image->samples16().data())
                               : static_cast<const void*>(image->samples8().data());
    EXPECT_EQ(taken, buffer) << "samples were copied";
  }
}

TEST(ToWorkingImage, ScalesFloatToSixteenBitsAlphaToo) {
  // Values are clamped to 0 through 1, multiplied by 65535 and rounded: 0.5 gives 32767.5 and so
  // 32768, 0.75 gives 49151.25 and so 49151. Clamping covers the infinities as well, and 3.7 does
  // not rescale the other samples.
  auto rgb = to_working_image(
      {4, 1, DecodedLayout::Rgb32F,
       std::vector<float>{-0.25F, 0.0F, 0.5F, 1.0F, 3.7F, -1e9F, 0.25F, 1e-6F, 0.999999F,
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0.75F}});
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->layout, PixelLayout::RGB16);
  EXPECT_EQ(rgb->samples16(),
            (std::vector<std::uint16_t>{0, 0, 32768, 65535, 65535, 0, 16384, 0, 65535, 65535, 0, 49151}));

  auto rgba = to_working_image({1, 1, DecodedLayout::Rgba32F, std::vector<float>{0.0F, 1.0F, 0.5F, 0.5F}});
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->layout, PixelLayout::RGBA16);
  EXPECT_EQ(rgba->samples16(), (std::vector<std::uint16_t>{0, 65535, 32768, 32768}));
}

TEST(ToWorkingImage, RefusesANotANumberSampleAsCorrupt) {
  for (const auto layout : {DecodedLayout::Rgb32F, DecodedLayout::Rgba32F}) {
    std::vector<float> samples(channel_count(layout), 0.5F);
    // The bad value sits in the last place, which is alpha in the second layout, so a check that
    // stops early or skips alpha would miss it. NaN has no place in the range and can't be
    // clamped.
    samples.back() = std::nanf("");
    const auto image = to_working_image({1, 1, layout, std::move(samples)});
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), ConversionError::corrupt());
  }
}

TEST(ToWorkingImage, RefusesSamplesThatDoNotMatchTheLayout) {
  // The count of three is right for one RGB pixel, but the sample type is 8-bit where the layout
  // says 16.
  EXPECT_THROW((void)to_working_image({1, 1, DecodedLayout::Rgb16, std::vector<std::uint8_t>{1, 2, 3}}),
               std::invalid_argument);
  // The type is right here, but two RGB pixels need six samples.
  EXPECT_THROW((void)to_working_image({2, 1, DecodedLayout::Rgb8, std::vector<std::uint8_t>{1, 2, 3}}),
               std::invalid_argument);
}

TEST(NarrowSamples, RoundsToTheNearestEightBitValue) {
  // One 8-bit step equals 257, as 65535 / 255 = 257. 128 / 257 is just under one half and gives 0,
  // while 129 / 257 is just over and gives 1. The pairs 32767 and 32768, and 65406 and 65407, lie
  // around two other rounding borders.
  EXPECT_EQ(narrow_samples(std::vector<std::uint16_t>{0, 128, 129, 32767, 32768, 65535, 257, 65406, 65407}),
            (std::vector<std::uint8_t>{0, 0, 1, 127, 128, 255, 1, 254, 255}));
  // The counter is wider than 16 bits because a 16-bit one would wrap to 0 after 65535 and the
  // loop would never end.
  for (std::uint32_t v = 0; v <= 65535; ++v) {
    const auto expected = static_cast<std::uint8_t>(std::lround(v * 255.0 / 65535.0));
    ASSERT_EQ(narrow_samples(std::vector<std::uint16_t>{static_cast<std::uint16_t>(v)})[0], expected) << v;
  }
}

TEST(NarrowWorkingImage, NarrowsSixteenBitLayoutsAndKeepsEightBitOnes) {
  // Alpha is rounded like the colours: 32768 becomes 128 as a colour, and 65535 becomes 255 as
  // alpha. 1000 / 257 is about 3.9, which gives 4.
  const auto rgba = narrow_working_image(
      {2, 1, PixelLayout::RGBA16, std::vector<std::uint16_t>{0, 32768, 65535, 65535, 129, 128, 1000, 0}});
  EXPECT_EQ(rgba, (WorkingImage{2, 1, PixelLayout::RGBA8, std::vector<std::uint8_t>{0, 128, 255, 255, 1, 0, 4, 0}}));

  const auto rgb = narrow_working_image({1, 1, PixelLayout::RGB16, std::vector<std::uint16_t>{65535, 0, 32767}});
  EXPECT_EQ(rgb, (WorkingImage{1, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{255, 0, 127}}));

  WorkingImage eight{1, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{1, 2, 3}};
  const void* buffer = eight.samples8().data();
  const auto kept = narrow_working_image(std::move(eight));
  EXPECT_EQ(kept, (WorkingImage{1, 1, PixelLayout::RGB8, std::vector<std::uint8_t>{1, 2, 3}}));
  // The same address shows that an image already at 8 bits passes its buffer through instead of
  // being rebuilt.
  EXPECT_EQ(static_cast<const void*>(kept.samples8().data()), buffer);
}

}  // namespace
}  // namespace velmarind::engine::raster
