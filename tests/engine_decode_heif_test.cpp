#include "engine/raster/heif_decoder.hpp"

#include <gtest/gtest.h>

#include <libheif/heif.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/raster/decode_image.hpp"
#include "engine/raster/exif.hpp"
#include "support/temp_dir.hpp"

// x265 keeps some allocations until its own process-wide clean-up, which
// libheif does not call; only the test's HEIC encoding reaches x265.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace velmarind::engine::raster {
namespace {

using testing::TempDir;

struct HeifFixture {
  heif_compression_format format = heif_compression_HEVC;
  int width = 16;
  int height = 8;
  int depth = 8;
  bool alpha = false;
  int value = 0;        // every colour sample
  int alpha_value = 0;  // every alpha sample
  std::vector<std::vector<std::uint8_t>> exif_blocks;  // stored as they are, offset word included
  std::vector<std::uint8_t> icc;
};

heif_error write_bytes(heif_context*, const void* data, size_t size, void* user) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// Encodes a flat picture with libheif's own encoders (x265 for HEIC, aom
// for AVIF), losslessly where the encoder can.
std::vector<std::uint8_t> encode_heif(const HeifFixture& f) {
  // The decoder's heif_deinit drops the encoders of a caller that did not
  // hold its own reference.
  heif_init(nullptr);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  EXPECT_EQ(heif_context_get_encoder_for_format(context, f.format, &encoder).code, heif_error_Ok);
  heif_encoder_set_lossless(encoder, 1);
  heif_encoder_set_parameter_string(encoder, "chroma", "444");

  const bool deep = f.depth > 8;
  const heif_chroma chroma = deep ? (f.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                  : (f.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* image = nullptr;
  heif_image_create(f.width, f.height, heif_colorspace_RGB, chroma, &image);
  heif_image_add_plane(image, heif_channel_interleaved, f.width, f.height, f.depth);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const int channels = f.alpha ? 4 : 3;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int v = c == 3 ? f.alpha_value : f.value;
        if (deep) {
          std::uint8_t* p = plane + y * stride + (x * channels + c) * 2;
          p[0] = static_cast<std::uint8_t>(v);
          p[1] = static_cast<std::uint8_t>(v >> 8);
        } else {
          plane[y * stride + x * channels + c] = static_cast<std::uint8_t>(v);
        }
      }
    }
  }
  if (!f.icc.empty()) heif_image_set_raw_color_profile(image, "prof", f.icc.data(), f.icc.size());
  heif_image_handle* handle = nullptr;
  const heif_error encoded = heif_context_encode_image(context, image, encoder, nullptr, &handle);
  EXPECT_EQ(encoded.code, heif_error_Ok) << encoded.message;
  for (const auto& block : f.exif_blocks) {
    EXPECT_EQ(heif_context_add_generic_metadata(context, handle, block.data(), static_cast<int>(block.size()), "Exif",
                                                nullptr)
                  .code,
              heif_error_Ok);
  }
  std::vector<std::uint8_t> bytes;
  heif_writer writer{1, write_bytes};
  EXPECT_EQ(heif_context_write(context, &writer, &bytes).code, heif_error_Ok);
  heif_image_handle_release(handle);
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  heif_deinit();
  return bytes;
}

HeifFixture flat(heif_compression_format format, int depth, bool alpha, int value, int alpha_value = 0) {
  HeifFixture f;
  f.format = format;
  f.depth = depth;
  f.alpha = alpha;
  f.value = value;
  f.alpha_value = alpha_value;
  return f;
}

std::vector<std::uint8_t> with_offset(std::uint32_t offset, const std::vector<std::uint8_t>& rest) {
  std::vector<std::uint8_t> block = {static_cast<std::uint8_t>(offset >> 24), static_cast<std::uint8_t>(offset >> 16),
                                     static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)};
  block.insert(block.end(), rest.begin(), rest.end());
  return block;
}

TEST(ScaleHeifSample, DeeperSamplesReachTheFullRange) {
  EXPECT_EQ(scale_heif_sample(1, 10), 64);
  EXPECT_EQ(scale_heif_sample(1023, 10), 65535);
  EXPECT_EQ(scale_heif_sample(1024, 10), 65535);
  EXPECT_EQ(scale_heif_sample(0, 10), 0);
  EXPECT_EQ(scale_heif_sample(4095, 12), 65535);
  EXPECT_EQ(scale_heif_sample(2048, 12), 32776);
  for (const std::uint16_t v : {0, 1, 1000, 65534, 65535}) EXPECT_EQ(scale_heif_sample(v, 16), v);
}

TEST(DecodeHeif, DepthAndAlphaChooseTheLayout) {
  struct Case {
    const char* name;
    HeifFixture fixture;
    PixelLayout layout;
    std::uint16_t colour;  // expected colour sample everywhere
    std::uint16_t alpha;   // expected alpha sample everywhere
  };
  const std::vector<Case> cases = {
      {"10-bit HEIC, white", flat(heif_compression_HEVC, 10, false, 1023), PixelLayout::RGB16, 65535, 0},
      {"10-bit HEIC, black", flat(heif_compression_HEVC, 10, false, 0), PixelLayout::RGB16, 0, 0},
      {"8-bit HEIC with alpha", flat(heif_compression_HEVC, 8, true, 255, 255), PixelLayout::RGBA8, 255, 255},
      {"12-bit AVIF with alpha", flat(heif_compression_AV1, 12, true, 4095, 4095), PixelLayout::RGBA16, 65535, 65535},
      {"8-bit AVIF", flat(heif_compression_AV1, 8, false, 0), PixelLayout::RGB8, 0, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("h.heic", encode_heif(c.fixture));
    const SourceKind kind = c.fixture.format == heif_compression_AV1 ? SourceKind::Avif : SourceKind::Heif;
    const auto decoded = decode_image(path, kind, false);
    ASSERT_TRUE(decoded.has_value()) << static_cast<int>(decoded.error().kind());
    EXPECT_EQ(decoded->image.width, 16u);
    EXPECT_EQ(decoded->image.height, 8u);
    ASSERT_EQ(decoded->image.layout, c.layout);
    const unsigned channels = channel_count(c.layout);
    std::vector<std::uint16_t> samples;
    if (is_16_bit(c.layout)) {
      samples = decoded->image.samples16();
    } else {
      samples.assign(decoded->image.samples8().begin(), decoded->image.samples8().end());
    }
    ASSERT_EQ(samples.size(), 16u * 8u * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      ASSERT_EQ(samples[i], (i % channels == 3) ? c.alpha : c.colour) << "sample " << i;
    }
    EXPECT_TRUE(decoded->notes.empty());
    EXPECT_FALSE(decoded->exif);
  }
}

TEST(DecodeHeif, RawColourProfileIsKept) {
  TempDir dir;
  HeifFixture f;
  f.icc = std::vector<std::uint8_t>(180, 0x42);
  const auto path = dir.write("p.heic", encode_heif(f));
  const auto decoded = decode_image(path, SourceKind::Heif, false);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->icc_profile, f.icc);
}

TEST(DecodeHeif, FirstUsableExifBlockIsTakenAndNeverTurned) {
  const auto tiff = build_exif(std::vector<BasicExifPair>{{271, "Acme"}}, 6);
  const auto upright = build_exif(std::vector<BasicExifPair>{{271, "Acme"}}, 1);
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> blocks;
    std::optional<std::vector<std::uint8_t>> exif;
  };
  const std::vector<Case> cases = {
      {"first is 4 bytes long", {{0, 0, 0, 0}, with_offset(0, tiff)}, upright},
      {"first points past its end", {with_offset(100, tiff), with_offset(0, tiff)}, upright},
      {"offset skips a header", {with_offset(6, [&] {
                                   std::vector<std::uint8_t> b = {'E', 'x', 'i', 'f', 0, 0};
                                   b.insert(b.end(), tiff.begin(), tiff.end());
                                   return b;
                                 }())},
       upright},
      {"offset exactly at the end gives an empty block", {with_offset(2, {7, 7})}, std::vector<std::uint8_t>{}},
      {"none usable", {{0, 0, 0, 0}}, std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeifFixture f;
    f.exif_blocks = c.blocks;
    const auto path = dir.write("e.heic", encode_heif(f));
    const auto decoded = decode_image(path, SourceKind::Heif, false);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->exif, c.exif);
    EXPECT_EQ(decoded->image.width, 16u);
    EXPECT_EQ(decoded->image.height, 8u);
  }
}

TEST(DecodeHeif, BytesThatAreNotHeifAreCorrupt) {
  TempDir dir;
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"ftyp only", {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto path = dir.write("c.heic", bytes);
    EXPECT_EQ(decode_image(path, SourceKind::Heif, false).error(), ConversionError::corrupt());
  }
}

}  // namespace
}  // namespace velmarind::engine::raster
