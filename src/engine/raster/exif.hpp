#pragma once
// EXIF blocks as the engine holds them: TIFF-structured data that begins
// with "II" 2A 00 or "MM" 00 2A, never with the "Exif\0\0" header. Only the
// first directory (IFD0) is ever read; sub-directories pass through untouched.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmarind::engine::raster {

inline constexpr std::uint16_t EXIF_ORIENTATION_TAG = 274;
inline constexpr std::uint16_t EXIF_TYPE_ASCII = 2;
inline constexpr std::uint16_t EXIF_TYPE_SHORT = 3;

// The ASCII tags a TIFF output keeps, in this order: ImageDescription, Make,
// Model, Software, DateTime, Artist, and the rights notice.
inline constexpr std::array<std::uint16_t, 7> BASIC_EXIF_TAGS = {270, 271, 272, 305, 306, 315, 33432};

struct ExifEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;            // 1 to 12
  std::vector<std::uint8_t> value;   // count × type size bytes, in the block's byte order
  std::uint64_t value_position = 0;  // offset in the block of the entry's value-or-offset field

  friend bool operator==(const ExifEntry&, const ExifEntry&) = default;
};

struct ExifDirectory {
  bool little_endian = true;
  std::vector<ExifEntry> entries;  // in the directory's order; unknown types passed over

  friend bool operator==(const ExifDirectory&, const ExifDirectory&) = default;
};

struct BasicExifPair {
  std::uint16_t tag = 0;
  std::string text;

  friend bool operator==(const BasicExifPair&, const BasicExifPair&) = default;
};

// IFD0 of the block, or none when any bounds or header check fails (a block
// that fails part way gives none as a whole).
std::optional<ExifDirectory> read_exif_ifd0(std::span<const std::uint8_t> block);

// The first Orientation entry of type SHORT with at least 2 value bytes,
// unchanged (0 and values above 8 too); 1 when there is none or the block
// cannot be read.
std::uint16_t read_exif_orientation(std::span<const std::uint8_t> block);

// The ASCII entries whose tag is in BASIC_EXIF_TAGS, as lossy UTF-8 text with
// trailing NULs removed; empty texts are dropped, repeated tags kept.
std::vector<BasicExifPair> keep_basic_exif_entries(std::vector<ExifEntry> entries);

// A new little-endian block: one ASCII entry per pair (text + NUL) and an
// Orientation SHORT when given, sorted by tag (stable); longer values
// follow the directory at even offsets.
std::vector<std::uint8_t> build_exif(std::span<const BasicExifPair> pairs, std::optional<std::uint16_t> orientation);

// The bytes after one leading "Exif\0\0", or the bytes as they are.
std::span<const std::uint8_t> strip_exif_header(std::span<const std::uint8_t> bytes);

}  // namespace velmarind::engine::raster
