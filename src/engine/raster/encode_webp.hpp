#pragma once
// WEBP output through libwebp: RGB8 or RGBA8 in, a WEBP file in memory out.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/job.hpp"
#include "engine/raster/working_image.hpp"

namespace velmarind::engine::raster {

// The WebPConfig fields set per preset; every other field keeps what
// WebPConfigInit gives for WEBP_PRESET_DEFAULT at quality 75.
struct WebpSettings {
  bool lossless = false;
  float quality = 75;
  int method = 4;
  bool exact = false;
  bool use_sharp_yuv = false;
  int alpha_quality = 100;

  friend bool operator==(const WebpSettings&, const WebpSettings&) = default;
};

// Per preset: lossless, balanced, compact.
inline constexpr std::array<WebpSettings, 3> WEBP_SETTINGS = {{
    {.lossless = true, .quality = 80, .method = 5, .exact = true, .use_sharp_yuv = false, .alpha_quality = 100},
    {.lossless = false, .quality = 85, .method = 4, .exact = false, .use_sharp_yuv = true, .alpha_quality = 100},
    {.lossless = false, .quality = 70, .method = 5, .exact = false, .use_sharp_yuv = true, .alpha_quality = 100},
}};

// The largest side a WEBP file can hold.
inline constexpr std::uint32_t MAX_WEBP_SIDE = 16383;

// libwebp's name of an encoding error code (VP8_ENC_OK ... VP8_ENC_ERROR_LAST).
std::string_view webp_error_name(int code);

// RGB8 and RGBA8 only (Unsupported otherwise). A side above MAX_WEBP_SIDE
// gives Failed "WEBP admite hasta {} px por lado"; a configuration that
// cannot be set up "configuración de WEBP"; an encoder failure
// "WEBP: {enumerator name}". The image is taken over: its samples are let go
// once libwebp has its own copy, before the encoding proper.
std::expected<std::vector<std::uint8_t>, ConversionError> encode_webp(WorkingImage image, Preset preset);

}  // namespace velmarind::engine::raster
