/*
 * Decides a file's kind in a fixed order: RAW extensions first, then the signature in the first 16
 * bytes, then the extensions of formats without a usable signature. The path overload opens the
 * file and delegates to the overload for an open file, which does the reading. A signature beats
 * the extension, so a PNG named .tga is still Png.
 */
#include "engine/raster/source_kind.hpp"

#include <algorithm>
#include <cstring>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace velmarind::engine::raster {

namespace {

// Does not know how many bytes were read: the caller must test that count first and keep offset
// plus length within 16.
bool starts_with(const std::array<std::uint8_t, 16>& b, std::size_t offset, std::string_view s) {
  return std::memcmp(b.data() + offset, s.data(), s.size()) == 0;
}

// The buffer is zero-filled past n, so the length tests matter: a three-byte file 00 00 01 would
// otherwise match the ICO signature through its padding.
std::optional<SourceKind> by_signature(const std::array<std::uint8_t, 16>& b, std::size_t n) {
  if (n >= 8 && starts_with(b, 0, "\x89PNG\r\n\x1a\n")) return SourceKind::Png;
  if (n >= 3 && starts_with(b, 0, "\xFF\xD8\xFF")) return SourceKind::Jpeg;
  if (n >= 12 && starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return SourceKind::Webp;
  // The explicit length keeps the zero bytes in the view. Without it "MM\x00\x2A" would shrink to
  // "MM", and the ICO pattern to an empty view that matches everything.
  if (n >= 4 && starts_with(b, 0, std::string_view("II\x2A\x00", 4))) return SourceKind::Tiff;
  if (n >= 4 && starts_with(b, 0, std::string_view("MM\x00\x2A", 4))) return SourceKind::Tiff;
  // BigTIFF: the same byte orders with version 43.
  if (n >= 4 && starts_with(b, 0, std::string_view("II\x2B\x00", 4))) return SourceKind::Tiff;
  if (n >= 4 && starts_with(b, 0, std::string_view("MM\x00\x2B", 4))) return SourceKind::Tiff;
  // Bytes 4 to 7 hold the box type and 8 to 11 the major brand; compatible brands are not looked
  // at. An unknown brand falls through to the tests below.
  if (n >= 12 && starts_with(b, 4, "ftyp")) {
    if (starts_with(b, 8, "avif") || starts_with(b, 8, "avis")) return SourceKind::Avif;
    if (is_heif_brand(std::span<const std::uint8_t, 4>(b.data() + 8, 4))) return SourceKind::Heif;
  }
  if (n >= 6 && (starts_with(b, 0, "GIF87a") || starts_with(b, 0, "GIF89a"))) return SourceKind::Gif;
  if (n >= 2 && starts_with(b, 0, "BM")) return SourceKind::Bmp;
  if (n >= 4 && starts_with(b, 0, std::string_view("\x00\x00\x01\x00", 4))) return SourceKind::Ico;
  return std::nullopt;
}

}  // namespace

// The table holds lower-case names without a dot, so the argument must have that form.
bool is_raw_extension(std::string_view lower_extension) {
  return std::ranges::find(RAW_EXTENSIONS, lower_extension) != RAW_EXTENSIONS.end();
}

bool is_heif_brand(std::span<const std::uint8_t, 4> brand) {
  auto c = [&](std::size_t i) { return static_cast<char>(brand[i]); };
  if (c(0) == 'm' && (c(1) == 'i' || c(1) == 's') && c(2) == 'f' && c(3) == '1') return true;
  // Accepts heic, heix, heim, heis and the same four endings after "hev".
  return c(0) == 'h' && c(1) == 'e' && (c(2) == 'v' || c(2) == 'i') &&
         (c(3) == 'c' || c(3) == 'x' || c(3) == 'm' || c(3) == 's');
}

std::optional<SourceKind> detect_source_kind(const std::filesystem::path& path, std::string_view extension) {
  // Many RAW formats are TIFF-based and would be taken for Tiff by their signature, so the
  // extension must come first. It also answers without opening the file.
  if (is_raw_extension(platform::lower_case_ascii(extension))) return SourceKind::CameraRaw;
  auto file = platform::open_for_reading(path);
  if (!file) return std::nullopt;
  return detect_source_kind(*file, extension);
}

std::optional<SourceKind> detect_source_kind(const platform::File& file, std::string_view extension) {
  const std::string ext = platform::lower_case_ascii(extension);
  if (is_raw_extension(ext)) return SourceKind::CameraRaw;

  std::array<std::uint8_t, 16> buffer{};
  auto n = file.read_up_to_at(0, buffer);
  if (!n) return std::nullopt;  // a folder fails here with EISDIR

  if (auto kind = by_signature(buffer, *n)) return kind;
  if (ext == "svgz") return SourceKind::Svg;
  if (ext == "tga") return SourceKind::Tga;
  if (ext == "svg") return SourceKind::Svg;
  return std::nullopt;
}

}  // namespace velmarind::engine::raster
