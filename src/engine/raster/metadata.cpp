/*
 * Pulls the ICC profile and EXIF block out of PNG, JPEG and WEBP data, and puts them into an
 * encoded file of one of those formats. Reading goes through views of the file's pieces and copies
 * out only the two results; a PNG on disk is read by chunk position and joins the in-memory path
 * once its two chunks are loaded. Embedding splits the file into owned pieces, drops the old
 * carriers of whatever is being replaced, inserts new ones at the place the container wants, and
 * joins everything again. A profile or EXIF block that is not passed in leaves the file's own one
 * in place. Nothing is kept between calls.
 */
#include "engine/raster/metadata.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>
#include <string_view>

#include "engine/raster/exif.hpp"

namespace velmarind::engine::raster {

namespace {

using namespace std::string_view_literals;

constexpr std::uint8_t APP0 = 0xE0;
constexpr std::uint8_t APP1 = 0xE1;
constexpr std::uint8_t APP2 = 0xE2;
// The sv suffix matters in both signatures: it counts the NULs inside the literal, where a
// conversion from const char* would stop at the first one and give a shorter prefix.
constexpr std::string_view ICC_SIGNATURE = "ICC_PROFILE\0"sv;  // 12 bytes
constexpr std::string_view EXIF_SIGNATURE = "Exif\0\0"sv;      // 6 bytes
constexpr std::size_t ICC_HEADER = 14;                         // signature, sequence number, count
// A JPEG segment states its length in two bytes that count themselves, so 65535 leaves 65533 bytes
// of contents, from which the 14-byte ICC header is taken as well.
constexpr std::size_t ICC_PIECE = 65519;                       // 65533 − 14
constexpr std::size_t ICC_MAX_SEGMENTS = 255;                  // the sequence number is one byte

// A profile inflated from a PNG larger than this is taken as no profile:
// real profiles are a few hundred kilobytes at most, and a tiny zlib stream
// must not be able to claim gigabytes.
constexpr std::size_t ICC_INFLATE_LIMIT = 64u << 20;

// PNG limits a chunk's length to 2^31 - 1, although the field has 32 bits.
constexpr std::size_t PNG_MAX_CHUNK_LENGTH = 0x7FFFFFFF;

// Bits of the first byte of a VP8X chunk, which announces what the extended WEBP file contains.
constexpr std::uint8_t VP8X_ALPHA = 0x10;
constexpr std::uint8_t VP8X_ICC = 0x20;
constexpr std::uint8_t VP8X_EXIF = 0x08;

// The char is cast to unsigned before comparing, since a plain char may be signed and a byte of
// 0x80 or more would then never match.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

Bytes bytes_of(std::span<const std::uint8_t> span) { return Bytes(span.begin(), span.end()); }

Bytes concat(std::string_view head, std::span<const std::uint8_t> tail) {
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Inflates a whole zlib stream of unknown output size. Gives nothing for a stream that is damaged,
// cut short or empty, or that fills the size limit without having reported its end; callers treat
// that as a picture without a profile, not as an error.
std::optional<Bytes> inflate_profile(std::span<const std::uint8_t> stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  Bytes out;
  std::size_t fed = 0;
  bool complete = false;
  for (;;) {
    // avail_in is only a uInt, so input longer than UINT_MAX is handed over in several parts.
    if (z.avail_in == 0 && fed < stream.size()) {
      const auto n = std::min<std::size_t>(stream.size() - fed, UINT_MAX);
      z.next_in = const_cast<Bytef*>(stream.data() + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    // Also true on the first round, when nothing is allocated yet. The buffer starts at 16384
    // bytes and doubles whenever it is full (16384, 32768, 65536 and so on) up to the limit. The
    // resize may move the buffer, so next_out is set again from out.data().
    if (z.avail_out == 0) {
      const std::size_t produced = z.total_out;
      if (produced >= ICC_INFLATE_LIMIT) break;
      out.resize(std::min(ICC_INFLATE_LIMIT, std::max<std::size_t>(2 * produced, 16384)));
      z.next_out = out.data() + produced;
      z.avail_out = static_cast<uInt>(out.size() - produced);
    }
    const int status = inflate(&z, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      complete = true;
      break;
    }
    const bool more_to_feed = z.avail_in == 0 && fed < stream.size();
    // Z_BUF_ERROR only means that no progress was possible. It is worth another round if the
    // output is full or input is still waiting, because the top of the loop cures both; otherwise
    // the stream has run dry and going on would loop forever.
    if (status == Z_OK || (status == Z_BUF_ERROR && (z.avail_out == 0 || more_to_feed))) continue;
    break;  // damaged, or the stream ends before its end marker
  }
  // Cuts off the unused tail of the last doubling. total_out has to be read before inflateEnd
  // gives up the stream.
  out.resize(z.total_out);
  inflateEnd(&z);
  if (!complete) return std::nullopt;
  return out;
}

std::expected<Bytes, std::string> deflate_profile(std::span<const std::uint8_t> profile) {
  // compressBound gives the worst case, so compress2 cannot run out of room; it then overwrites
  // size with the length really used, to which the buffer is cut.
  uLongf size = compressBound(static_cast<uLong>(profile.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, profile.data(), static_cast<uLong>(profile.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return std::unexpected("PNG: the colour profile could not be compressed");
  }
  out.resize(size);
  return out;
}

// ---- reading ----

// The readers look at the pieces where they lie in the file and copy only
// the profile and the EXIF block: a large picture is not held twice.
// From the data of a PNG's first iCCP and first eXIf chunks, where there are any.
std::expected<SourceMetadata, ConversionError> png_metadata_of(std::optional<std::span<const std::uint8_t>> iccp,
                                                               std::optional<std::span<const std::uint8_t>> exif) {
  SourceMetadata found;
  if (iccp) {
    const auto data = *iccp;
    const auto nul = std::ranges::find(data, std::uint8_t{0});
    // An iCCP chunk is a name, a NUL, a method byte and the zlib stream. For "icc", NUL, 0 the NUL
    // is at index 3, the method at 4 and the stream starts at 5. Without the NUL or the method
    // byte the chunk counts as corrupt.
    if (nul == data.end() || nul + 1 == data.end()) return std::unexpected(ConversionError::corrupt());
    // Method 0 is deflate, the one that PNG defines. Another method, or a stream that does not
    // inflate, leaves the profile unset without failing the read, so the EXIF block can still be
    // found.
    if (*(nul + 1) == 0) found.icc_profile = inflate_profile(std::span(nul + 2, data.end()));
  }
  if (exif) found.exif = bytes_of(strip_exif_header(*exif));
  return found;
}

std::expected<SourceMetadata, ConversionError> read_png(std::span<const std::uint8_t> file) {
  const auto chunks = view_png(file);
  // A file that cannot be taken apart has no metadata here; reporting it as broken is left to
  // others.
  if (!chunks) return SourceMetadata{};
  auto data_of = [&](std::string_view type) -> std::optional<std::span<const std::uint8_t>> {
    const auto chunk = std::ranges::find(*chunks, type, &PngChunkView::type);
    if (chunk == chunks->end()) return std::nullopt;
    return chunk->data;
  };
  return png_metadata_of(data_of("iCCP"), data_of("eXIf"));
}

std::expected<SourceMetadata, ConversionError> read_jpeg(std::span<const std::uint8_t> file) {
  SourceMetadata found;
  const auto segments = view_jpeg(file);
  if (!segments) return found;

  struct Piece {
    std::uint8_t sequence;
    std::span<const std::uint8_t> bytes;
  };
  std::vector<Piece> pieces;
  for (const auto& segment : *segments) {
    if (segment.marker != APP2 || segment.contents.size() <= 11 || !starts_with(segment.contents, ICC_SIGNATURE)) {
      continue;
    }
    // The signature matched, so there are at least 12 bytes; with 12 or 13 the sequence number or
    // the count is missing.
    if (segment.contents.size() < ICC_HEADER) return std::unexpected(ConversionError::corrupt());
    pieces.push_back(Piece{segment.contents[12], segment.contents.subspan(ICC_HEADER)});
  }
  if (!pieces.empty()) {
    // Segments may lie in the file in another order than their sequence numbers, and the profile
    // is only right when joined by number. The stable sort keeps file order among equal numbers.
    std::ranges::stable_sort(pieces, {}, &Piece::sequence);
    Bytes profile;
    for (const auto& piece : pieces) profile.insert(profile.end(), piece.bytes.begin(), piece.bytes.end());
    found.icc_profile = std::move(profile);
  }

  for (const auto& segment : *segments) {
    // APP1 also carries other data, such as XMP, so the signature decides and not the marker
    // alone. The first match wins.
    if (segment.marker == APP1 && segment.contents.size() > 5 && starts_with(segment.contents, EXIF_SIGNATURE)) {
      found.exif = bytes_of(strip_exif_header(segment.contents.subspan(EXIF_SIGNATURE.size())));
      break;
    }
  }
  return found;
}

// Has no error to report: the chunks are found by their ids, whatever the flags in a VP8X chunk
// say.
SourceMetadata read_webp(std::span<const std::uint8_t> file) {
  SourceMetadata found;
  const auto riff = view_riff(file);
  if (!riff || riff->form != "WEBP") return found;
  const auto exif = std::ranges::find(riff->chunks, "EXIF"sv, &RiffChunkView::id);
  if (exif != riff->chunks.end()) found.exif = bytes_of(strip_exif_header(exif->data));
  const auto iccp = std::ranges::find(riff->chunks, "ICCP"sv, &RiffChunkView::id);
  if (iccp != riff->chunks.end()) found.icc_profile = bytes_of(iccp->data);
  return found;
}

// ---- writing ----

}  // namespace

std::expected<SourceMetadata, ConversionError> read_png_metadata(const platform::File& file) {
  auto status = file.metadata();
  if (!status) return SourceMetadata{};
  const ReadAt read_at = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    auto read = file.read_up_to_at(offset, out);
    // A short read counts as a failure, so callers never see a partly filled buffer.
    return read && *read == out.size();
  };
  const auto chunks = place_png_chunks(status->size, read_at);
  if (!chunks) return SourceMetadata{};
  // Only these two chunks are read whole; a file that fails to give them
  // back has no metadata, as one that cannot be taken apart.
  std::array<std::optional<Bytes>, 2> data;
  // The order is tied to the indices below: data[0] is the profile chunk and data[1] the EXIF
  // chunk.
  const std::array<std::string_view, 2> types = {"iCCP", "eXIf"};
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto chunk = std::ranges::find(*chunks, types[i], &PngChunkPlace::type);
    if (chunk == chunks->end()) continue;
    Bytes bytes(static_cast<std::size_t>(chunk->length));
    if (!read_at(chunk->offset, bytes)) return SourceMetadata{};
    data[i] = std::move(bytes);
  }
  auto span_of = [](const std::optional<Bytes>& bytes) -> std::optional<std::span<const std::uint8_t>> {
    if (!bytes) return std::nullopt;
    return std::span<const std::uint8_t>(*bytes);
  };
  // The spans point into data, which lives until the return; the result holds copies of its own.
  return png_metadata_of(span_of(data[0]), span_of(data[1]));
}

std::expected<PngMetadataChunks, std::string> png_metadata_chunks(const std::optional<Bytes>& icc,
                                                                  const std::optional<Bytes>& exif) {
  PngMetadataChunks chunks;
  if (icc) {
    auto compressed = deflate_profile(*icc);
    if (!compressed) return std::unexpected(compressed.error());
    chunks.leading.push_back(PngChunk{"iCCP", concat("icc\0\0"sv, *compressed)});  // name, NUL, method 0
  }
  if (exif) chunks.trailing.push_back(PngChunk{"eXIf", *exif});
  // What join_png would refuse, refused before anything is written.
  for (const auto* part : {&chunks.leading, &chunks.trailing}) {
    for (const PngChunk& chunk : *part) {
      if (chunk.data.size() > PNG_MAX_CHUNK_LENGTH) {
        return std::unexpected(fmt::format("PNG: chunk {} is longer than a chunk can be", chunk.type));
      }
    }
  }
  return chunks;
}

namespace {

std::expected<Bytes, std::string> embed_png(std::span<const std::uint8_t> file, const std::optional<Bytes>& icc,
                                            const std::optional<Bytes>& exif) {
  auto chunks = split_png(file);
  if (!chunks) return std::unexpected(chunks.error());
  // Besides refusing a malformed file, this makes sure that begin() + 1 below is a valid position.
  if (chunks->empty() || chunks->front().type != "IHDR") return std::unexpected("PNG: IHDR is not the first chunk");
  auto added = png_metadata_chunks(icc, exif);
  if (!added) return std::unexpected(added.error());
  if (icc) std::erase_if(*chunks, [](const PngChunk& c) { return c.type == "iCCP"; });
  if (exif) std::erase_if(*chunks, [](const PngChunk& c) { return c.type == "eXIf"; });
  // PNG wants iCCP before PLTE and IDAT, and directly after IHDR meets both.
  chunks->insert(chunks->begin() + 1, std::make_move_iterator(added->leading.begin()),
                 std::make_move_iterator(added->leading.end()));
  // Looked up only now, because the insertion above invalidates iterators into the vector. Without
  // an IEND the position is the end of the list.
  const auto iend = std::ranges::find(*chunks, "IEND"sv, &PngChunk::type);
  chunks->insert(iend, std::make_move_iterator(added->trailing.begin()),
                 std::make_move_iterator(added->trailing.end()));
  return join_png(*chunks);
}

bool is_exif_segment(const JpegSegment& s) { return s.marker == APP1 && starts_with(s.contents, EXIF_SIGNATURE); }
bool is_icc_segment(const JpegSegment& s) { return s.marker == APP2 && starts_with(s.contents, ICC_SIGNATURE); }

std::expected<Bytes, std::string> embed_jpeg(std::span<const std::uint8_t> file, const std::optional<Bytes>& icc,
                                             const std::optional<Bytes>& exif) {
  auto split = split_jpeg(file);
  if (!split) return std::unexpected(split.error());
  auto& segments = *split;

  if (icc) {
    std::erase_if(segments, is_icc_segment);
    // One more than the number of full pieces: 100000 bytes give 100000 / 65519 + 1 = 2 segments,
    // of 65519 and 34481 bytes. An empty profile still gets one segment, holding just the header.
    const std::size_t count = icc->size() / ICC_PIECE + 1;
    if (count > ICC_MAX_SEGMENTS) {
      return std::unexpected("JPEG: the colour profile is larger than 255 segments can hold");
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = i * ICC_PIECE;
      const auto piece = std::span(*icc).subspan(from, std::min(ICC_PIECE, icc->size() - from));
      Bytes contents = concat(ICC_SIGNATURE, {});
      // Sequence numbers start at 1, and each segment repeats the total. Both fit a byte because
      // count was held to 255 above.
      contents.push_back(static_cast<std::uint8_t>(i + 1));
      contents.push_back(static_cast<std::uint8_t>(count));
      contents.insert(contents.end(), piece.begin(), piece.end());
      segments.push_back(JpegSegment{APP2, std::move(contents), {}});
    }
  }
  if (exif) {
    std::erase_if(segments, is_exif_segment);
    // Where the new segments are appended does not matter, as the sorting into lists below gives
    // them their final place.
    segments.push_back(JpegSegment{APP1, concat(EXIF_SIGNATURE, *exif), {}});
  }

  // The JFIF header first, then Exif, then the profile in sequence order,
  // then everything else as the encoder wrote it.
  std::vector<JpegSegment> exif_list;
  std::vector<JpegSegment> profile_list;
  std::vector<JpegSegment> rest;
  for (auto& segment : segments) {
    if (is_exif_segment(segment)) {
      exif_list.push_back(std::move(segment));
    } else if (is_icc_segment(segment)) {
      profile_list.push_back(std::move(segment));
    } else {
      rest.push_back(std::move(segment));
    }
  }
  // The key is the byte right after the signature, the sequence number; a segment that ends with
  // its signature gets 0 and goes first. This also orders segments that were already in the file
  // when no new profile was given.
  std::ranges::stable_sort(profile_list, {}, [](const JpegSegment& s) {
    return s.contents.size() > ICC_SIGNATURE.size() ? s.contents[ICC_SIGNATURE.size()] : std::uint8_t{0};
  });
  // Only the unbroken run of APP0 segments at the start goes ahead of Exif; an APP0 after some
  // other marker keeps its place among the rest.
  const auto first_other = std::ranges::find_if(rest, [](const JpegSegment& s) { return s.marker != APP0; });

  std::vector<JpegSegment> ordered;
  ordered.reserve(segments.size());
  std::move(rest.begin(), first_other, std::back_inserter(ordered));
  std::ranges::move(exif_list, std::back_inserter(ordered));
  std::ranges::move(profile_list, std::back_inserter(ordered));
  std::move(first_other, rest.end(), std::back_inserter(ordered));
  return join_jpeg(ordered);
}

// Reads three bytes, lowest first, so 7F 02 00 gives 0x27F = 639. The caller must have checked
// that at + 2 lies inside the span.
std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16;
}

struct Canvas {
  std::uint32_t width;
  std::uint32_t height;
  bool alpha;
};

// The picture's size (and, for a lossless bitstream, whether it uses alpha)
// from the header of its first VP8 or VP8L chunk.
std::expected<Canvas, std::string> bitstream_canvas(const RiffFile& riff) {
  for (const auto& chunk : riff.chunks) {
    const auto& d = chunk.data;
    if (chunk.id == "VP8 ") {
      if (d.size() < 10 || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) {
        return std::unexpected("WEBP: damaged VP8 frame header");
      }
      // Each side is 14 bits, lowest byte first, and the two bits above are a scaling hint that
      // the mask drops: bytes 80 02 give 0x280 = 640.
      const std::uint32_t width = (d[6] | d[7] << 8) & 0x3FFF;
      const std::uint32_t height = (d[8] | d[9] << 8) & 0x3FFF;
      if (width == 0 || height == 0) return std::unexpected("WEBP: damaged VP8 frame header");
      return Canvas{width, height, false};
    }
    if (chunk.id == "VP8L") {
      if (d.size() < 5 || d[0] != 0x2F) return std::unexpected("WEBP: damaged VP8L header");
      // After the 0x2F byte come 32 packed bits: 14 for width - 1, 14 for height - 1, one for
      // alpha, and a version. Bytes 7F C2 77 00 give 0x0077C27F, which is 640 x 480 without alpha.
      const std::uint32_t bits = le24(d, 1) | std::uint32_t{d[4]} << 24;
      return Canvas{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, ((bits >> 28) & 1) != 0};
    }
  }
  return std::unexpected("WEBP: no VP8 or VP8L image data");
}

// Builds the 10-byte chunk: a flag byte, three reserved zeros, then each side minus one in three
// bytes, lowest first, so a width of 640 becomes 7F 02 00. The subtraction cannot wrap, since
// bitstream_canvas gives no side below 1.
std::expected<RiffChunk, std::string> make_vp8x(const RiffFile& riff, std::uint8_t flags) {
  const auto canvas = bitstream_canvas(riff);
  if (!canvas) return std::unexpected(canvas.error());
  // A lossless picture that uses alpha must say so here too, or readers
  // that trust the extended header show it opaque.
  if (canvas->alpha) flags |= VP8X_ALPHA;
  Bytes data = {flags, 0, 0, 0};
  for (const std::uint32_t side : {canvas->width - 1, canvas->height - 1}) {
    for (const int shift : {0, 8, 16}) data.push_back(static_cast<std::uint8_t>(side >> shift));
  }
  return RiffChunk{"VP8X", std::move(data)};
}

// Gives an index, or -1, and not an iterator. Every insertion or removal shifts the positions, so
// callers ask again after each change.
std::ptrdiff_t find_chunk(const RiffFile& riff, std::string_view id) {
  const auto it = std::ranges::find(riff.chunks, id, &RiffChunk::id);
  return it == riff.chunks.end() ? -1 : it - riff.chunks.begin();
}

std::expected<Bytes, std::string> embed_webp(std::span<const std::uint8_t> file, const std::optional<Bytes>& icc,
                                             const std::optional<Bytes>& exif) {
  auto split = split_riff(file);
  if (!split) return std::unexpected(split.error());
  auto& riff = *split;
  if (riff.form != "WEBP") return std::unexpected("WEBP: the RIFF form is not WEBP");

  const std::uint8_t flags = (icc ? VP8X_ICC : 0) | (exif ? VP8X_EXIF : 0);
  if (icc) {
    std::erase_if(riff.chunks, [](const RiffChunk& c) { return c.id == "ICCP"; });
    riff.chunks.push_back(RiffChunk{"ICCP", *icc});
  }
  if (exif) {
    std::erase_if(riff.chunks, [](const RiffChunk& c) { return c.id == "EXIF"; });
    riff.chunks.push_back(RiffChunk{"EXIF", *exif});
  }
  // The simple WEBP layout has no room for a profile or EXIF, so adding either turns the file into
  // the extended one, whose first chunk must be VP8X. With neither given, no VP8X is added.
  if (flags != 0 && find_chunk(riff, "VP8X") < 0) {
    auto vp8x = make_vp8x(riff, flags);
    if (!vp8x) return std::unexpected(vp8x.error());
    riff.chunks.insert(riff.chunks.begin(), std::move(*vp8x));
  }
  if (icc) {
    // Moves the new ICCP from the end to its place before the image data: VP8X, VP8, ICCP, EXIF
    // becomes VP8X, ICCP, VP8, EXIF. Both lookups succeed, because ICCP was appended above and a
    // profile makes flags nonzero, which guarantees a VP8X.
    auto iccp = take_metadata_segment(riff.chunks, static_cast<std::size_t>(find_chunk(riff, "ICCP")));
    riff.chunks.insert(riff.chunks.begin() + (find_chunk(riff, "VP8X") + 1), std::move(iccp));
  }
  if (const auto at = find_chunk(riff, "VP8X"); at >= 0) {
    auto& vp8x = riff.chunks[static_cast<std::size_t>(at)].data;
    if (vp8x.empty()) return std::unexpected("WEBP: damaged VP8X chunk");
    // Or-ing keeps the bits the file already had, such as alpha or animation. For a VP8X made
    // above it changes nothing.
    vp8x[0] |= flags;
  }
  return join_riff(riff);
}

}  // namespace

std::expected<SourceMetadata, ConversionError> read_source_metadata(SourceKind kind,
                                                                    std::span<const std::uint8_t> file) {
  switch (kind) {
    case SourceKind::Png: return read_png(file);
    case SourceKind::Jpeg: return read_jpeg(file);
    case SourceKind::Webp: return read_webp(file);
    default: return SourceMetadata{};
  }
}

std::expected<Bytes, std::string> embed_metadata(MetadataFormat format, std::span<const std::uint8_t> file,
                                                 const std::optional<Bytes>& icc_profile,
                                                 const std::optional<Bytes>& exif) {
  switch (format) {
    case MetadataFormat::Png: return embed_png(file, icc_profile, exif);
    case MetadataFormat::Jpeg: return embed_jpeg(file, icc_profile, exif);
    case MetadataFormat::Webp: return embed_webp(file, icc_profile, exif);
  }
  // Reached only by a value outside the enumerators, as each of them returns from the switch.
  return std::unexpected("unknown container");
}

}  // namespace velmarind::engine::raster
