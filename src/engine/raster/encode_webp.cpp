/*
 * Encodes 8-bit samples to WEBP in memory in one pass through libwebp. The preset's settings are
 * laid over the library's defaults, the samples are imported into a picture, and the encoder then
 * sends its output to a growing memory writer. Size and layout are checked before libwebp sees
 * anything, and its failures are reported by the name of their error code.
 */
#include "engine/raster/encode_webp.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <webp/encode.h>

namespace velmarind::engine::raster {

namespace {

// Indexed by libwebp's numeric code, so the order must follow its enumeration: code 5 gives
// VP8_ENC_ERROR_BAD_DIMENSION.
constexpr std::array<std::string_view, 12> ERROR_NAMES = {
    "VP8_ENC_OK",
    "VP8_ENC_ERROR_OUT_OF_MEMORY",
    "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY",
    "VP8_ENC_ERROR_NULL_PARAMETER",
    "VP8_ENC_ERROR_INVALID_CONFIGURATION",
    "VP8_ENC_ERROR_BAD_DIMENSION",
    "VP8_ENC_ERROR_PARTITION0_OVERFLOW",
    "VP8_ENC_ERROR_PARTITION_OVERFLOW",
    "VP8_ENC_ERROR_BAD_WRITE",
    "VP8_ENC_ERROR_FILE_TOO_BIG",
    "VP8_ENC_ERROR_USER_ABORT",
    "VP8_ENC_ERROR_LAST",
};

std::unexpected<ConversionError> encoder_failure(int code) {
  return std::unexpected(ConversionError::failed(fmt::format("WEBP: {}", webp_error_name(code))));
}

// Releases what libwebp allocated for the picture and the output, on every
// way out.
struct Encoding {
  WebPPicture picture;
  WebPMemoryWriter writer;

  // Both parts are initialised at once, so the destructor can run even when nothing was imported
  // or written. Copying is barred because two copies would free the same memory.
  Encoding() {
    WebPPictureInit(&picture);
    WebPMemoryWriterInit(&writer);
  }
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;
  ~Encoding() {
    WebPPictureFree(&picture);
    WebPMemoryWriterClear(&writer);
  }
};

}  // namespace

std::string_view webp_error_name(int code) {
  if (code < 0 || static_cast<std::size_t>(code) >= ERROR_NAMES.size()) return "VP8_ENC_ERROR_LAST";
  return ERROR_NAMES[static_cast<std::size_t>(code)];
}

std::expected<std::vector<std::uint8_t>, ConversionError> encode_webp(WorkingImage image, Preset preset) {
  const bool alpha = image.layout == PixelLayout::RGBA8;
  if (!alpha && image.layout != PixelLayout::RGB8) return std::unexpected(ConversionError::unsupported());
  if (std::max(image.width, image.height) > MAX_WEBP_SIDE) {
    return std::unexpected(ConversionError::failed(fmt::format("WEBP admite hasta {} px por lado", MAX_WEBP_SIDE)));
  }

  WebPConfig config;
  // Gives 0 when the library's ABI does not match the headers. It fills every field, so it must
  // come before the preset's values.
  if (WebPConfigInitInternal(&config, WEBP_PRESET_DEFAULT, 75.0F, WEBP_ENCODER_ABI_VERSION) == 0) {
    return std::unexpected(ConversionError::failed("configuración de WEBP"));
  }
  const WebpSettings& settings = WEBP_SETTINGS[static_cast<std::size_t>(preset)];
  config.lossless = settings.lossless ? 1 : 0;
  // In lossless mode libwebp reads this as compression effort, so the 80 there costs no detail.
  config.quality = settings.quality;
  config.method = settings.method;
  if (settings.exact) config.exact = 1;
  if (settings.use_sharp_yuv) config.use_sharp_yuv = 1;
  config.alpha_quality = settings.alpha_quality;

  Encoding encoding;
  WebPPicture& picture = encoding.picture;
  // Set before the import, which otherwise would convert the samples to YUV and lose detail even
  // for the lossless preset.
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  const std::uint8_t* samples = image.samples8().data();
  // The side check keeps this within int: at most 16383 * 4 = 65,532.
  const int stride = static_cast<int>(image.width * (alpha ? 4 : 3));
  const int imported = alpha ? WebPPictureImportRGBA(&picture, samples, stride)
                             : WebPPictureImportRGB(&picture, samples, stride);
  // The picture holds its own ARGB copy now; ours would only sit beside
  // libwebp's working buffers for the whole encoding.
  image.samples = std::vector<std::uint8_t>();
  // From here `samples` points to freed memory; the error code is read from the picture instead.
  if (imported == 0) return encoder_failure(picture.error_code);
  if (WebPValidateConfig(&config) == 0) return encoder_failure(VP8_ENC_ERROR_INVALID_CONFIGURATION);

  // WebPMemoryWrite finds its buffer through custom_ptr, so both are set before encoding starts.
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &encoding.writer;
  if (WebPEncode(&config, &picture) == 0) return encoder_failure(picture.error_code);
  // Copied out because the writer's memory is freed when `encoding` goes out of scope.
  return std::vector<std::uint8_t>(encoding.writer.mem, encoding.writer.mem + encoding.writer.size);
}

}  // namespace velmarind::engine::raster
