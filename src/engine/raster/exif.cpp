/*
 * Reads the first directory of a TIFF-structured EXIF block into entries, and writes small new
 * blocks. read_exif_ifd0 does the bounds checks and copies each value out, so
 * read_exif_orientation and keep_basic_exif_entries work on its entries and never touch raw
 * offsets. The pairs that keep_basic_exif_entries returns can go straight into build_exif. Offsets
 * count from the first byte of the TIFF data, so a block that still has its six-byte header must
 * pass through strip_exif_header first.
 */
#include "engine/raster/exif.hpp"

#include <algorithm>
#include <string_view>

#include "platform/text.hpp"

namespace velmarind::engine::raster {

namespace {

constexpr std::array<std::uint8_t, 6> EXIF_HEADER = {'E', 'x', 'i', 'f', 0, 0};

// Size in bytes of one value of each TIFF/EXIF field type; 0 for types the
// engine does not know.
std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// Joins bytes in the block's byte order without checking bounds: callers must know that at + 2 or
// at + 4 stays within the span. The bytes 12 01 read as 0x0112 = 274 when little, and as 0x1201
// when not.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, bool little) : bytes_(bytes), little_(little) {}

  std::uint16_t u16(std::uint64_t at) const {
    const std::uint16_t a = bytes_[at];
    const std::uint16_t b = bytes_[at + 1];
    return static_cast<std::uint16_t>(little_ ? a | b << 8 : a << 8 | b);
  }
  std::uint32_t u32(std::uint64_t at) const {
    const std::uint32_t hi = u16(at + (little_ ? 2 : 0));
    const std::uint32_t lo = u16(at + (little_ ? 0 : 2));
    return hi << 16 | lo;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool little_;
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::optional<ExifDirectory> read_exif_ifd0(std::span<const std::uint8_t> block) {
  const std::uint64_t length = block.size();
  if (length < 2 || block[0] != block[1] || (block[0] != 'I' && block[0] != 'M')) return std::nullopt;
  const bool little = block[0] == 'I';
  const Reader r(block, little);
  if (length < 4 || r.u16(2) != 42) return std::nullopt;
  if (length < 8) return std::nullopt;
  const std::uint64_t directory = r.u32(4);
  if (directory + 2 > length) return std::nullopt;

  ExifDirectory result{little, {}};
  const std::uint16_t count = r.u16(directory);
  // The count is only a claim, up to 65535, so the reservation is capped by how many 12-byte
  // entries the block could hold.
  result.entries.reserve(std::min<std::uint64_t>(count, length / 12));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t e = directory + 2 + 12 * i;
    // Entry i starts 2 + 12 × i bytes into the directory: with the directory at 8, at 10, 22, 34.
    // Only tag, type and count are required here; the last four bytes are checked once it is known
    // how they are used.
    if (e + 8 > length) return std::nullopt;
    const std::uint16_t tag = r.u16(e);
    const std::uint16_t type = r.u16(e + 2);
    const std::uint64_t unit = type_size(type);
    if (unit == 0) continue;
    // A 32-bit count times at most 8 cannot overflow 64 bits, nor can the sum of offset and size
    // below.
    const std::uint64_t size = r.u32(e + 4) * unit;
    std::uint64_t at = e + 8;
    // Up to 4 bytes sit in the entry itself; anything longer is stored elsewhere and the field
    // holds its offset.
    if (size > 4) {
      if (e + 12 > length) return std::nullopt;
      at = r.u32(e + 8);
    }
    if (at + size > length) return std::nullopt;
    const auto value = block.subspan(at, size);
    result.entries.push_back(ExifEntry{tag, type, {value.begin(), value.end()}, e + 8});
  }
  return result;
}

std::uint16_t read_exif_orientation(std::span<const std::uint8_t> block) {
  const auto directory = read_exif_ifd0(block);
  if (!directory) return 1;
  for (const auto& entry : directory->entries) {
    if (entry.tag != EXIF_ORIENTATION_TAG || entry.type != EXIF_TYPE_SHORT || entry.value.size() < 2) continue;
    // The value was copied in the block's byte order, so it needs the directory's endianness to be
    // read.
    return Reader(entry.value, directory->little_endian).u16(0);
  }
  return 1;
}

std::vector<BasicExifPair> keep_basic_exif_entries(std::vector<ExifEntry> entries) {
  std::vector<BasicExifPair> pairs;
  for (auto& entry : entries) {
    if (entry.type != EXIF_TYPE_ASCII) continue;
    if (std::ranges::find(BASIC_EXIF_TAGS, entry.tag) == BASIC_EXIF_TAGS.end()) continue;
    const std::string_view raw(reinterpret_cast<const char*>(entry.value.data()), entry.value.size());
    std::string text = platform::lossy_utf8(raw);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (text.empty()) continue;
    pairs.push_back(BasicExifPair{entry.tag, std::move(text)});
  }
  return pairs;
}

std::vector<std::uint8_t> build_exif(std::span<const BasicExifPair> pairs, std::optional<std::uint16_t> orientation) {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::vector<std::uint8_t> value;
  };
  std::vector<Entry> entries;
  entries.reserve(pairs.size() + 1);
  for (const auto& pair : pairs) {
    std::vector<std::uint8_t> value(pair.text.begin(), pair.text.end());
    value.push_back(0);
    entries.push_back(Entry{pair.tag, EXIF_TYPE_ASCII, std::move(value)});
  }
  if (orientation) {
    entries.push_back(Entry{EXIF_ORIENTATION_TAG, EXIF_TYPE_SHORT,
                            {static_cast<std::uint8_t>(*orientation), static_cast<std::uint8_t>(*orientation >> 8)}});
  }
  // TIFF wants directory entries in ascending tag order, so Orientation (274), appended last,
  // moves between Model (272) and Software (305).
  std::ranges::stable_sort(entries, {}, &Entry::tag);

  const auto n = static_cast<std::uint32_t>(entries.size());
  // Values start after the 8-byte header, 2-byte count, 12 bytes per entry and 4-byte
  // next-directory offset: 38 for two entries. This is even for any n, so padding the area to even
  // lengths keeps each offset even.
  const std::uint32_t area_start = 12 * n + 14;
  std::vector<std::uint8_t> out = {'I', 'I', 0x2A, 0x00};
  put32(out, 8);
  put16(out, static_cast<std::uint16_t>(n));
  std::vector<std::uint8_t> area;
  for (const auto& entry : entries) {
    put16(out, entry.tag);
    put16(out, entry.type);
    const auto length = static_cast<std::uint32_t>(entry.value.size());
    put32(out, entry.type == EXIF_TYPE_SHORT ? length / 2 : length);
    // "abc" and its NUL take 4 bytes and stay inline, zero-filled when shorter. "abcd" takes 5,
    // goes to the area and is padded to 6 there, while the count written stays 5.
    if (length <= 4) {
      out.insert(out.end(), entry.value.begin(), entry.value.end());
      out.insert(out.end(), 4 - length, 0);
    } else {
      put32(out, area_start + static_cast<std::uint32_t>(area.size()));
      area.insert(area.end(), entry.value.begin(), entry.value.end());
      if (area.size() % 2 != 0) area.push_back(0);
    }
  }
  // A next-directory offset of 0 ends the chain; area_start already counts these four bytes.
  put32(out, 0);
  out.insert(out.end(), area.begin(), area.end());
  return out;
}

// The result is a view into the caller's bytes, not a copy.
std::span<const std::uint8_t> strip_exif_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= EXIF_HEADER.size() && std::ranges::equal(bytes.first(EXIF_HEADER.size()), EXIF_HEADER)) {
    return bytes.subspan(EXIF_HEADER.size());
  }
  return bytes;
}

}  // namespace velmarind::engine::raster
