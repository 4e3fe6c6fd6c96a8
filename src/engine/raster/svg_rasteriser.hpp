#pragma once
// SVG documents drawn into pixels: plain or gzip-compressed, at a size chosen
// from the document's own, with the fonts that fontconfig knows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "engine/conversion_error.hpp"
#include "engine/memory_budget.hpp"
#include "engine/raster/decode_image.hpp"

struct _FcConfig;

namespace velmarind::engine::raster {

// A shorter longer side is scaled up to this; a drawn SVG's longer side never
// exceeds the maximum.
inline constexpr float SVG_MIN_LONG_SIDE = 2048.0F;
inline constexpr float SVG_MAX_LONG_SIDE = 8192.0F;

inline constexpr char SVG_RASTER_NOTE[] = "El SVG es vectorial: se convirtió en una imagen de {}×{} px.";
inline constexpr char SVG_TOO_LARGE_TEXT[] = "el SVG es demasiado grande";

// The process's font database: fontconfig's own configuration (its
// configured font folders and its aliases for the generic families), loaded
// once and never rebuilt. Each value is one counted reference to it; the
// count is fontconfig's own, kept atomically.
class SharedFontDatabase {
 public:
  SharedFontDatabase(const SharedFontDatabase& other);
  SharedFontDatabase& operator=(const SharedFontDatabase& other);
  ~SharedFontDatabase();

  // The faces fontconfig loaded.
  std::size_t face_count() const;
  bool same_database(const SharedFontDatabase& other) const { return config_ == other.config_; }

 private:
  friend SharedFontDatabase load_font_database();
  explicit SharedFontDatabase(_FcConfig* config) : config_(config) {}
  _FcConfig* config_;
};

// fontconfig's configuration of the process, loading it (and scanning its
// font folders) when nobody has yet.
SharedFontDatabase load_font_database();

// The database every SVG parse uses; the first call loads it while any
// concurrent caller waits.
SharedFontDatabase shared_font_database();

// RGBA8 with straight alpha and SVG_RASTER_NOTE. Io when the file cannot be
// read; Corrupt when it does not inflate, is not UTF-8, does not parse as an
// SVG document, cannot be drawn, or has no positive width and height;
// Failed (SVG_TOO_LARGE_TEXT) when the canvas cannot be made.
std::expected<DecodedImage, ConversionError> rasterise_svg(const std::filesystem::path& path,
                                                          MemoryAdmission* admission = nullptr);

}  // namespace velmarind::engine::raster
