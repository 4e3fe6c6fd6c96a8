#pragma once
// Real media files for the end-to-end tests, made with the image libraries'
// own encoders and with ffmpeg, and read back with readers that share
// nothing with the program (libpng, libjpeg, ffprobe, exiftool).

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/raster/working_image.hpp"

namespace velmarind::testing {

// Runs a program found on PATH to its end: its standard output, or none
// when it could not be started or did not exit with 0.
std::optional<std::string> run_program(std::vector<std::string> args);

// Interleaved 8-bit pixels, 3 (RGB) or 4 (RGBA) channels, row-major.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned channels = 0;
  std::vector<std::uint8_t> samples;

  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return samples.data() + (std::size_t{y} * width + x) * channels;
  }
};

// A picture whose left half has one colour and right half another.
Pixels two_halves(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> left,
                  std::vector<std::uint8_t> right);

// A busy picture (stripes, rings and a gradient) that encoders have to work on.
Pixels busy_picture(std::uint32_t width, std::uint32_t height);

// A photograph-like picture (fractal detail under a gradient and noise) in
// one of the layouts, made by ffmpeg: what encoders see from a camera.
engine::raster::WorkingImage photo_image(std::uint32_t width, std::uint32_t height,
                                         engine::raster::PixelLayout layout);

std::vector<std::uint8_t> encode_png(const Pixels& pixels);
// A PNG from libpng's full writer, for settings and chunks the simplified
// one cannot give: `write` sets the header and chunks on the writer and its
// info, writes the rows and ends the file. Empty, with a test failure, when
// libpng stops with an error.
std::vector<std::uint8_t> encode_png_with(const std::function<void(png_structp, png_infop)>& write);
// A baseline JPEG at quality 92; `exif` (a TIFF-structured block) goes into APP1.
std::vector<std::uint8_t> encode_jpeg(const Pixels& pixels, const std::vector<std::uint8_t>& exif = {});
// A lossy HEIC through libheif's encoder.
std::vector<std::uint8_t> encode_heic(const Pixels& pixels);

// A little-endian EXIF block holding only the orientation tag.
std::vector<std::uint8_t> exif_with_orientation(std::uint16_t orientation);

// PNG decoded to RGBA with libpng's simplified reader.
std::optional<Pixels> read_png(const std::filesystem::path& file);

struct JpegFacts {
  Pixels pixels;  // RGB
  int luma_h_sampling = 0;
  int luma_v_sampling = 0;
  bool progressive = false;
};
std::optional<JpegFacts> read_jpeg(const std::filesystem::path& file);

// ffprobe's report of streams and format, or null when it cannot read the file.
nlohmann::json ffprobe(const std::filesystem::path& file);

// Runs ffmpeg quietly with these arguments (after -y); false when it fails.
bool ffmpeg(std::vector<std::string> args);

// One tag of exiftool's numeric output ("-n"): its value, empty when absent.
std::string exiftool_tag(const std::filesystem::path& file, const std::string& tag);

}  // namespace velmarind::testing
