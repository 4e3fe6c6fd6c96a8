// Any bytes as a PNG, JPEG or WEBP file (the first byte picks which):
// reading its metadata must not fault, a file that the editor takes apart
// must come back together, and embedding into it must not fault either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/raster/container_chunks.hpp"
#include "engine/raster/metadata.hpp"

using namespace velmarind::engine::raster;

namespace {

template <class Split, class Join>
void round_trip(std::span<const std::uint8_t> file, Split split, Join join) {
  const auto pieces = split(file);
  if (!pieces) return;
  const auto joined = join(*pieces);
  if (!joined) return;  // a piece too long for its container
  const auto again = split(*joined);
  if (!again || *again != *pieces) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> file(data + 1, size - 1);
  const std::optional<Bytes> icc = Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 3));
  const std::optional<Bytes> exif = Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  switch (data[0] % 3) {
    case 0:
      (void)read_source_metadata(SourceKind::Png, file);
      round_trip(file, split_png, [](const std::vector<PngChunk>& c) { return join_png(c); });
      (void)embed_metadata(MetadataFormat::Png, file, icc, exif);
      break;
    case 1:
      (void)read_source_metadata(SourceKind::Jpeg, file);
      round_trip(file, split_jpeg, [](const std::vector<JpegSegment>& s) { return join_jpeg(s); });
      (void)embed_metadata(MetadataFormat::Jpeg, file, icc, exif);
      break;
    default:
      (void)read_source_metadata(SourceKind::Webp, file);
      round_trip(file, split_riff, join_riff);
      (void)embed_metadata(MetadataFormat::Webp, file, icc, exif);
      break;
  }
  return 0;
}
