#pragma once
// A small editor of JPEG segments, PNG chunks and RIFF chunks: it only takes
// a file apart into its pieces and puts them together again (writing the
// lengths, PNG CRCs and RIFF sizes itself). Pixels are never decoded.
// Errors are short English texts naming the container and the fault.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmarind::engine::raster {

using Bytes = std::vector<std::uint8_t>;

// One JPEG marker segment, without its FF marker and length bytes. Markers
// without a length (RSTn, SOI, EOI, TEM) have empty contents. A scan (SOS)
// carries its entropy-coded data, restart markers included, in
// entropy_data.
struct JpegSegment {
  std::uint8_t marker = 0;
  Bytes contents;
  Bytes entropy_data;

  friend bool operator==(const JpegSegment&, const JpegSegment&) = default;
};

// The segments after SOI, up to and including EOI. A file that ends inside
// the last scan's data (no EOI) is taken as it is; bytes after EOI are not
// kept.
std::expected<std::vector<JpegSegment>, std::string> split_jpeg(std::span<const std::uint8_t> file);

// The views below are the split_* pieces pointing into the file instead of
// copying it, for readers that only look: they are valid while the file's
// bytes are, and fail exactly where split_* fails.
struct JpegSegmentView {
  std::uint8_t marker = 0;
  std::span<const std::uint8_t> contents;
  std::span<const std::uint8_t> entropy_data;
};
std::expected<std::vector<JpegSegmentView>, std::string> view_jpeg(std::span<const std::uint8_t> file);
// SOI followed by the segments; a segment longer than 65533 bytes of
// contents is an error.
std::expected<Bytes, std::string> join_jpeg(std::span<const JpegSegment> segments);

// One PNG chunk: its four-letter type and its data.
struct PngChunk {
  std::string type;
  Bytes data;

  friend bool operator==(const PngChunk&, const PngChunk&) = default;
};

// The chunks after the signature, up to and including IEND (the CRCs are
// not checked); bytes after IEND are not kept.
std::expected<std::vector<PngChunk>, std::string> split_png(std::span<const std::uint8_t> file);

struct PngChunkView {
  std::string_view type;
  std::span<const std::uint8_t> data;
};
std::expected<std::vector<PngChunkView>, std::string> view_png(std::span<const std::uint8_t> file);

// Where a chunk's data lies in the file, for a file that is not in memory.
struct PngChunkPlace {
  std::string type;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
// Reads `out.size()` bytes at an offset of the file; false when it cannot
// (past the end, or a failing read).
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;
// The chunks view_png finds in a file of `size` bytes, failing where it
// fails, from the signature and the chunk headers alone.
std::expected<std::vector<PngChunkPlace>, std::string> place_png_chunks(std::uint64_t size, const ReadAt& read_at);
// The signature and the chunks, each CRC computed anew.
std::expected<Bytes, std::string> join_png(std::span<const PngChunk> chunks);

struct RiffChunk {
  std::string id;
  Bytes data;

  friend bool operator==(const RiffChunk&, const RiffChunk&) = default;
};

struct RiffFile {
  std::string form;  // "WEBP" for a WEBP file
  std::vector<RiffChunk> chunks;

  friend bool operator==(const RiffFile&, const RiffFile&) = default;
};

// The chunks inside the RIFF size; bytes after it are not kept.
std::expected<RiffFile, std::string> split_riff(std::span<const std::uint8_t> file);

struct RiffChunkView {
  std::string_view id;
  std::span<const std::uint8_t> data;
};

struct RiffFileView {
  std::string_view form;
  std::vector<RiffChunkView> chunks;
};
std::expected<RiffFileView, std::string> view_riff(std::span<const std::uint8_t> file);
// The RIFF header with its size and each chunk padded to an even length.
std::expected<Bytes, std::string> join_riff(const RiffFile& file);

}  // namespace velmarind::engine::raster
