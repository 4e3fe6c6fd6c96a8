#pragma once
// Decoding a picture that the image readers cannot handle: ffprobe tells its
// size and pixel format, ffmpeg writes the first frame as raw RGB(A).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "engine/conversion_error.hpp"
#include "engine/memory_budget.hpp"
#include "engine/raster/decode_image.hpp"
#include "engine/helper_arguments.hpp"
#include "engine/tools.hpp"

namespace velmarind::engine::universal {

// A pixel format name containing any of these has alpha.
inline constexpr std::array<std::string_view, 10> ALPHA_PIX_FMTS = {"rgba", "bgra", "argb", "abgr", "yuva",
                                                                    "gbrap", "ya8",  "ya16", "yaf",  "pal8"};
// Names beginning with these are 8-bit although they end in "le" or "be".
inline constexpr std::array<std::string_view, 6> PACKED_PIX_FMTS = {"rgb555", "bgr555", "rgb565",
                                                                     "bgr565", "rgb444", "bgr444"};
// The largest raw frame accepted (2^32 bytes, inclusive).
inline constexpr std::uint64_t FFMPEG_IMAGE_LIMIT = 4'294'967'296;
inline constexpr char HDR_NOTE[] = "Imagen HDR: se llevó al rango normal y se recortaron las luces más altas.";

// What the probed pixel format name says about the frame to ask for.
struct FfmpegPixelChoice {
  bool alpha = false;
  bool sixteen_bit = false;
  bool hdr = false;

  std::string_view output_format() const;  // rgb24, rgba, rgb48le or rgba64le
  friend bool operator==(const FfmpegPixelChoice&, const FfmpegPixelChoice&) = default;
};
FfmpegPixelChoice choose_pixel_format(std::string_view pix_fmt);

// A WorkingImage, no profile, no EXIF block, and HDR_NOTE for float sources.
std::expected<raster::DecodedImage, ConversionError> decode_with_ffmpeg(const std::filesystem::path& path);
std::expected<raster::DecodedImage, ConversionError> decode_with_ffmpeg(const ToolSearch& tools,
                                                                        const std::filesystem::path& path,
                                                                        MemoryAdmission* admission = nullptr);

// One sample per pair of bytes, little-endian; a trailing odd byte is dropped.
std::vector<std::uint16_t> bytes_to_u16_samples(std::span<const std::uint8_t> bytes);

// The sRGB encoding curve from linear light, in single precision.
std::uint16_t srgb_encode_sample(std::uint16_t linear);
// The curve on every whole pixel's red, green and blue samples, never alpha.
void encode_srgb_colour(std::vector<std::uint16_t>& samples, std::size_t channels);

}  // namespace velmarind::engine::universal
