/*
 * Decodes a WebP byte span into 8-bit RGB or RGBA, reading the bitstream features first to choose
 * the route. A still image goes through libwebp's one-call decoders, and an animated one yields
 * only its first composed frame plus a note. On both routes the memory need is checked from the
 * header's dimensions before libwebp allocates, and the pixels are copied out of libwebp's memory
 * into the result.
 */
#include "engine/raster/webp_decoder.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include "engine/raster/image_error.hpp"

#include <memory>
#include <vector>

namespace velmarind::engine::raster {

namespace {

// Passed to WebPGetFeaturesInternal, which refuses callers whose high version byte differs from
// its own.
constexpr int DECODER_ABI_VERSION = 0x209;

struct AnimDecoderDelete {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};
// The one-call decoders return memory from libwebp's allocator, so it goes back through WebPFree
// rather than delete.
struct WebpFree {
  void operator()(std::uint8_t* pixels) const { WebPFree(pixels); }
};

// The message text is left empty; only the Limits category is passed to map_image_error.
std::expected<DecodedImage, ConversionError> too_large() {
  return std::unexpected(map_image_error({ImageErrorCategory::Limits, {}}));
}

std::expected<DecodedImage, ConversionError> first_frame(std::span<const std::uint8_t> bytes,
                                                         const WebPBitstreamFeatures& features,
                                                         std::uint64_t max_alloc, MemoryAdmission* admission) {
  // The decoder holds the canvas twice (the frame and the one before it,
  // disposed) from the moment it is made.
  if (!checked_buffer_size(features.width, features.height, 4, 2, max_alloc, admission)) return too_large();
  WebPAnimDecoderOptions options;
  if (WebPAnimDecoderOptionsInit(&options) == 0) return std::unexpected(ConversionError::corrupt());
  // Only a view of the input: bytes must stay valid for as long as the decoder is used.
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDelete> decoder(WebPAnimDecoderNew(&data, &options));
  if (decoder == nullptr) return std::unexpected(ConversionError::corrupt());
  WebPAnimInfo info;
  if (WebPAnimDecoderGetInfo(decoder.get(), &info) == 0) return std::unexpected(ConversionError::corrupt());
  // A file flagged as animated but holding no frame counts as corrupt.
  if (WebPAnimDecoderHasMoreFrames(decoder.get()) == 0) return std::unexpected(ConversionError::corrupt());
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) == 0 || frame == nullptr) {
    return std::unexpected(ConversionError::corrupt());
  }
  // The decoder hands out RGBA (its default colour mode) of the whole canvas.
  const std::size_t pixels = static_cast<std::size_t>(info.canvas_width) * info.canvas_height;
  const std::size_t length = pixels * 4;
  // An empty canvas gives 0 / 1 = 0 channels and is refused on the next line; otherwise this is 4.
  const std::size_t channels = length / (pixels == 0 ? 1 : pixels);
  if (channels != 3 && channels != 4) return std::unexpected(ConversionError::corrupt());

  DecodedImage decoded;
  decoded.image.width = info.canvas_width;
  decoded.image.height = info.canvas_height;
  decoded.image.layout = channels == 4 ? PixelLayout::RGBA8 : PixelLayout::RGB8;
  // The frame buffer is owned by the decoder and disappears with it, hence the copy.
  decoded.image.samples = std::vector<std::uint8_t>(frame, frame + length);
  decoded.notes.emplace_back(ANIMATED_WEBP_NOTE);
  return decoded;
}

}  // namespace

std::expected<DecodedImage, ConversionError> decode_webp(std::span<const std::uint8_t> bytes, std::uint64_t max_alloc,
                                                          MemoryAdmission* admission) {
  WebPBitstreamFeatures features;
  if (WebPGetFeaturesInternal(bytes.data(), bytes.size(), &features, DECODER_ABI_VERSION) != VP8_STATUS_OK) {
    return std::unexpected(ConversionError::corrupt());
  }
  if (features.has_animation != 0) return first_frame(bytes, features, max_alloc, admission);

  int width = 0;
  int height = 0;
  const bool alpha = features.has_alpha != 0;
  // Checked before the call below, because libwebp allocates the output buffer itself.
  if (!checked_buffer_size(features.width, features.height, alpha ? 4 : 3, 1, max_alloc, admission)) return too_large();
  std::unique_ptr<std::uint8_t, WebpFree> pixels(alpha ? WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height)
                                                       : WebPDecodeRGB(bytes.data(), bytes.size(), &width, &height));
  // The size is taken from the decode call, and copying relies on both sides being positive.
  if (pixels == nullptr || width <= 0 || height <= 0) return std::unexpected(ConversionError::corrupt());
  const std::size_t length = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * (alpha ? 4 : 3);

  DecodedImage decoded;
  decoded.image.width = static_cast<std::uint32_t>(width);
  decoded.image.height = static_cast<std::uint32_t>(height);
  decoded.image.layout = alpha ? PixelLayout::RGBA8 : PixelLayout::RGB8;
  decoded.image.samples = std::vector<std::uint8_t>(pixels.get(), pixels.get() + length);
  return decoded;
}

}  // namespace velmarind::engine::raster
