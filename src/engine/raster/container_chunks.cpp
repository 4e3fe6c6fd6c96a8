/*
 * Takes JPEG, PNG and RIFF files apart into segments or chunks and writes them back, without
 * decoding what they hold. For each format a view function walks the file, checks lengths against
 * the bytes left and returns spans into the caller's buffer; the split function copies those views
 * into owned data, and the join function serialises owned data. PNG has one more layer:
 * place_png_chunks finds offsets through a read callback, so the file need not be in memory.
 * Joining computes lengths and PNG checksums anew, so owned chunks may be edited in between.
 */
#include "engine/raster/container_chunks.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <fmt/core.h>

namespace velmarind::engine::raster {

namespace {

constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint64_t PNG_MAX_LENGTH = 0x7FFFFFFF;
constexpr std::uint64_t JPEG_MAX_CONTENTS = 65533;  // 65535 minus the length field itself

constexpr std::uint8_t SOS = 0xDA;
constexpr std::uint8_t EOI = 0xD9;

bool is_restart(std::uint8_t marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Markers that stand alone, with no length field after them.
bool is_standalone(std::uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9); }

// Does no bounds check: the caller must know that at + 4 bytes exist. Each byte is widened to 32
// bits first, because a plain uint8_t would be promoted to int and a high byte of 0x80 or more
// would shift into the sign bit.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at];
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_le32(Bytes& out, std::uint32_t v) {
  for (const int shift : {0, 8, 16, 24}) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The result points into b, so it is valid only as long as that buffer lives and keeps its
// contents.
std::string_view four_cc(std::span<const std::uint8_t> b, std::size_t at) {
  return std::string_view(reinterpret_cast<const char*>(b.data() + at), 4);
}

Bytes owned(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// Also checks the size, since join_png passes strings of any length here; png_crc then relies on
// four characters being there.
bool is_png_type(std::string_view type) {
  return type.size() == 4 && std::ranges::all_of(type, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

// Covers the type and the data but not the length field, as PNG defines it.
std::uint32_t png_crc(const PngChunk& chunk) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.type.data()), 4);
  // zlib takes a 32-bit length (chunk data is at most 2^31 − 1 bytes), and a
  // null buffer would restart the sum, so empty data is not passed at all.
  if (!chunk.data.empty()) crc = crc32(crc, chunk.data.data(), static_cast<uInt>(chunk.data.size()));
  return static_cast<std::uint32_t>(crc);
}

// Where the entropy-coded data of a scan starting at `from` ends: at the
// first marker that is neither a stuffed FF 00 nor a restart marker. Fill
// bytes (FF runs) before a restart marker stay inside the data, so the
// data's bytes are kept exactly.
std::size_t scan_end(std::span<const std::uint8_t> file, std::size_t from) {
  // For 12 FF 00 34 FF D9 from 0: the stuffed FF 00 moves pos from 1 to 3, 34 moves it to 4, and
  // FF D9 stops the scan there.
  std::size_t pos = from;
  while (pos < file.size()) {
    if (file[pos] != 0xFF) {
      ++pos;
      continue;
    }
    std::size_t next = pos + 1;
    while (next < file.size() && file[next] == 0xFF) ++next;
    // Stopping leaves pos on the first FF of the run, which is where view_jpeg expects the next
    // marker to begin.
    if (next < file.size() && file[next] != 0x00 && !is_restart(file[next])) break;
    pos = next + 1;
  }
  // A file that ends in a run of FF leaves pos one past the size, so it is clamped.
  return std::min(pos, file.size());
}

}  // namespace

// The start-of-image marker is checked but not listed as a segment. Fill bytes between segments
// are dropped, and so is whatever follows the end-of-image marker. A file that ends without that
// marker is still accepted.
std::expected<std::vector<JpegSegmentView>, std::string> view_jpeg(std::span<const std::uint8_t> file) {
  if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) return std::unexpected("JPEG: no start-of-image marker");
  std::vector<JpegSegmentView> segments;
  std::size_t pos = 2;
  while (pos < file.size()) {
    if (file[pos] != 0xFF) return std::unexpected(fmt::format("JPEG: no marker at byte {}", pos));
    while (pos < file.size() && file[pos] == 0xFF) ++pos;  // fill bytes
    if (pos == file.size()) break;
    JpegSegmentView segment;
    segment.marker = file[pos++];
    if (segment.marker == 0x00) return std::unexpected(fmt::format("JPEG: invalid marker at byte {}", pos - 2));
    if (!is_standalone(segment.marker)) {
      if (pos + 2 > file.size()) return std::unexpected(fmt::format("JPEG: segment FF{:02X} cut short", segment.marker));
      // The length counts its own two bytes: 00 10 means 16, so 14 bytes of contents follow.
      const std::size_t length = std::size_t{file[pos]} << 8 | file[pos + 1];
      // A length below 2 must be refused before the subtraction below, which would wrap around to
      // a huge count.
      if (length < 2 || pos + length > file.size()) {
        return std::unexpected(fmt::format("JPEG: segment FF{:02X} runs past the end of the file", segment.marker));
      }
      segment.contents = file.subspan(pos + 2, length - 2);
      pos += length;
      if (segment.marker == SOS) {
        // Scan data has no length field, so its end has to be searched for; pos already stands
        // behind the scan header.
        const std::size_t end = scan_end(file, pos);
        segment.entropy_data = file.subspan(pos, end - pos);
        pos = end;
      }
    }
    const bool last = segment.marker == EOI;
    segments.push_back(segment);
    if (last) break;
  }
  return segments;
}

std::expected<std::vector<JpegSegment>, std::string> split_jpeg(std::span<const std::uint8_t> file) {
  auto views = view_jpeg(file);
  if (!views) return std::unexpected(std::move(views.error()));
  std::vector<JpegSegment> segments;
  segments.reserve(views->size());
  for (const auto& view : *views) segments.push_back({view.marker, owned(view.contents), owned(view.entropy_data)});
  return segments;
}

// Writes the start-of-image marker itself, as view_jpeg leaves it out, but adds no end-of-image
// marker: that must be among the segments.
std::expected<Bytes, std::string> join_jpeg(std::span<const JpegSegment> segments) {
  Bytes out = {0xFF, 0xD8};
  for (const auto& segment : segments) {
    // After an FF, 00 would read back as a stuffed byte and FF as a fill byte, so neither can be a
    // marker.
    if (segment.marker == 0x00 || segment.marker == 0xFF) return std::unexpected("JPEG: invalid marker");
    out.push_back(0xFF);
    out.push_back(segment.marker);
    if (is_standalone(segment.marker)) {
      if (!segment.contents.empty()) {
        return std::unexpected(fmt::format("JPEG: marker FF{:02X} takes no contents", segment.marker));
      }
    } else {
      if (segment.contents.size() > JPEG_MAX_CONTENTS) {
        return std::unexpected(fmt::format("JPEG: segment FF{:02X} of {} bytes is longer than a segment can be",
                                           segment.marker, segment.contents.size()));
      }
      const std::size_t length = segment.contents.size() + 2;
      out.push_back(static_cast<std::uint8_t>(length >> 8));
      out.push_back(static_cast<std::uint8_t>(length));
      append(out, segment.contents);
    }
    // Copied as it stands, so the data must already carry its FF 00 stuffing and restart markers.
    append(out, segment.entropy_data);
  }
  return out;
}

// Calls read_at only for ranges already checked against size, and reads just the signature and the
// 8-byte chunk heads, never chunk data.
std::expected<std::vector<PngChunkPlace>, std::string> place_png_chunks(std::uint64_t size, const ReadAt& read_at) {
  std::array<std::uint8_t, 8> head{};
  if (size < PNG_SIGNATURE.size() || !read_at(0, head) || head != PNG_SIGNATURE) {
    return std::unexpected("PNG: no PNG signature");
  }
  std::vector<PngChunkPlace> chunks;
  std::uint64_t pos = PNG_SIGNATURE.size();
  while (pos < size) {
    // 12 bytes are the least a chunk takes: length, type and CRC, 4 each, with no data.
    if (size - pos < 12 || !read_at(pos, head)) return std::unexpected(fmt::format("PNG: chunk at byte {} cut short", pos));
    const std::uint64_t length = be32(head, 0);
    // The type is copied because head is overwritten by the next read. The offset is that of the
    // data: a first chunk at byte 8 has its data at 16.
    PngChunkPlace chunk{std::string(four_cc(head, 4)), pos + 8, length};
    if (!is_png_type(chunk.type)) return std::unexpected(fmt::format("PNG: invalid chunk type at byte {}", pos));
    // Subtracting from size, which the check above made sure is at least pos + 12, avoids a sum
    // that could overflow.
    if (length > PNG_MAX_LENGTH || size - pos - 12 < length) {
      return std::unexpected(fmt::format("PNG: chunk {} runs past the end of the file", chunk.type));
    }
    pos += 12 + length;
    const bool last = chunk.type == "IEND";
    chunks.push_back(std::move(chunk));
    if (last) break;
  }
  return chunks;
}

std::expected<std::vector<PngChunkView>, std::string> view_png(std::span<const std::uint8_t> file) {
  // Needs no bounds check of its own, since place_png_chunks stays within the size it is given.
  auto places = place_png_chunks(file.size(), [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  });
  if (!places) return std::unexpected(std::move(places.error()));
  std::vector<PngChunkView> chunks;
  chunks.reserve(places->size());
  for (const PngChunkPlace& place : *places) {
    // The type sits in the 4 bytes just before the data.
    chunks.push_back({four_cc(file, static_cast<std::size_t>(place.offset - 4)),
                      file.subspan(static_cast<std::size_t>(place.offset), static_cast<std::size_t>(place.length))});
  }
  return chunks;
}

std::expected<std::vector<PngChunk>, std::string> split_png(std::span<const std::uint8_t> file) {
  auto views = view_png(file);
  if (!views) return std::unexpected(std::move(views.error()));
  std::vector<PngChunk> chunks;
  chunks.reserve(views->size());
  for (const auto& view : *views) chunks.push_back({std::string(view.type), owned(view.data)});
  return chunks;
}

std::expected<Bytes, std::string> join_png(std::span<const PngChunk> chunks) {
  Bytes out(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end());
  for (const auto& chunk : chunks) {
    if (!is_png_type(chunk.type)) return std::unexpected("PNG: invalid chunk type");
    if (chunk.data.size() > PNG_MAX_LENGTH) {
      return std::unexpected(fmt::format("PNG: chunk {} is longer than a chunk can be", chunk.type));
    }
    put_be32(out, static_cast<std::uint32_t>(chunk.data.size()));
    append(out, chunk.type);
    append(out, chunk.data);
    put_be32(out, png_crc(chunk));
  }
  return out;
}

std::expected<RiffFileView, std::string> view_riff(std::span<const std::uint8_t> file) {
  if (file.size() < 12 || four_cc(file, 0) != "RIFF") return std::unexpected("RIFF: no RIFF header");
  const std::uint64_t size = le32(file, 4);
  // The size field leaves out the first 8 bytes but includes the 4-byte form, hence the minimum of
  // 4. The sum is done in 64 bits, so a size near 4 GiB cannot wrap.
  if (size < 4 || size + 8 > file.size()) return std::unexpected("RIFF: the RIFF size runs past the end of the file");
  // Chunks are bounded by the declared size, not the buffer, so bytes after it are ignored.
  const std::size_t end = static_cast<std::size_t>(size) + 8;
  RiffFileView riff{four_cc(file, 8), {}};
  std::size_t pos = 12;
  while (pos < end) {
    if (end - pos < 8) return std::unexpected(fmt::format("RIFF: chunk at byte {} cut short", pos));
    RiffChunkView chunk{four_cc(file, pos), {}};
    const std::uint64_t length = le32(file, pos + 4);
    if (end - pos - 8 < length) return std::unexpected(fmt::format("RIFF: chunk {} runs past the RIFF size", chunk.id));
    chunk.data = file.subspan(pos + 8, length);
    // The padding byte of an odd chunk may be missing at the very end.
    pos = std::min<std::size_t>(end, pos + 8 + length + (length & 1));
    riff.chunks.push_back(chunk);
  }
  return riff;
}

std::expected<RiffFile, std::string> split_riff(std::span<const std::uint8_t> file) {
  auto view = view_riff(file);
  if (!view) return std::unexpected(std::move(view.error()));
  RiffFile riff{std::string(view->form), {}};
  riff.chunks.reserve(view->chunks.size());
  for (const auto& chunk : view->chunks) riff.chunks.push_back({std::string(chunk.id), owned(chunk.data)});
  return riff;
}

std::expected<Bytes, std::string> join_riff(const RiffFile& file) {
  if (file.form.size() != 4) return std::unexpected("RIFF: invalid form");
  std::uint64_t size = 4;
  for (const auto& chunk : file.chunks) {
    if (chunk.id.size() != 4) return std::unexpected("RIFF: invalid chunk name");
    // The padding byte counts here but not in the chunk's own length: 5 data bytes add 8 + 5 + 1 =
    // 14.
    size += 8 + chunk.data.size() + (chunk.data.size() & 1);
  }
  // Must come before anything is written: it also guarantees that each chunk length fits the
  // 32-bit casts below.
  if (size > 0xFFFFFFFF) return std::unexpected("RIFF: the file is larger than RIFF allows");
  Bytes out;
  out.reserve(static_cast<std::size_t>(size) + 8);
  append(out, std::string("RIFF"));
  put_le32(out, static_cast<std::uint32_t>(size));
  append(out, file.form);
  for (const auto& chunk : file.chunks) {
    append(out, chunk.id);
    put_le32(out, static_cast<std::uint32_t>(chunk.data.size()));
    append(out, chunk.data);
    if (chunk.data.size() & 1) out.push_back(0);
  }
  return out;
}

}  // namespace velmarind::engine::raster
