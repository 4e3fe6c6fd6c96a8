/*
 * Converts one picture along one of two routes that end in the same output file. convert_image
 * first tries convert_heif_planes, which hands back a final result (a success or an error) or
 * nothing; on nothing, decode_image, adapt_to_target and encode_adapted run in turn. A
 * DecodedImage carries pixels, profile, EXIF and notes between the steps, and its notes finally
 * move into the EncodedImage. Adapting has to come before encoding, because it brings pixels and
 * metadata to what the target's traits allow.
 */
#include "engine/raster/convert_image.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/memory_budget.hpp"
#include "engine/raster/encode_jpeg.hpp"
#include "engine/raster/encode_png.hpp"
#include "engine/raster/encode_tiff.hpp"
#include "engine/raster/encode_webp.hpp"
#include "engine/raster/exif.hpp"
#include "engine/raster/heif_decoder.hpp"
#include "engine/raster/metadata.hpp"
#include "engine/target_format.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"

namespace velmarind::engine::raster {

namespace {

// In EXIF these two entries hold no data of their own, only the offset of a further directory.
constexpr std::uint16_t EXIF_SUBDIRECTORY_TAG = 34665;
constexpr std::uint16_t GPS_SUBDIRECTORY_TAG = 34853;

// Judged by the kind alone, so a WEBP source, which may be lossy or not, gives no note. The
// preset's numeric value is the index into target.lossless, so the enum and that array must keep
// the same order.
bool lossy_source_note_applies(SourceKind kind, const ImageTraits& target, Preset preset) {
  const bool lossy = kind == SourceKind::Jpeg || kind == SourceKind::Heif || kind == SourceKind::Avif;
  return lossy && target.lossless[static_cast<std::size_t>(preset)];
}

template <class Sample>
bool any_alpha_below(const std::vector<Sample>& samples, Sample opaque) {
  // Samples are interleaved RGBA, so alpha sits at 3, 7, 11 and so on; the scan stops at the first
  // one that is not opaque.
  for (std::size_t i = 3; i < samples.size(); i += 4) {
    if (samples[i] < opaque) return true;
  }
  return false;
}

// The length is checked before the comparison, so a block that is too short gives false instead of
// a read past its end.
bool bytes_at(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::string_view text) {
  return bytes.size() >= offset + text.size() && std::memcmp(bytes.data() + offset, text.data(), text.size()) == 0;
}

// Keeps an RGB profile, drops one that is not even an ICC profile silently,
// and any other colour space with a note.
void check_profile(DecodedImage& decoded) {
  if (!decoded.icc_profile) return;
  const std::vector<std::uint8_t>& profile = *decoded.icc_profile;
  // An ICC header carries the signature "acsp" at byte 36 and the data colour space at byte 16,
  // padded to four letters, hence the space in "RGB ".
  if (profile.size() < MIN_ICC_PROFILE_SIZE || !bytes_at(profile, 36, "acsp")) {
    decoded.icc_profile.reset();
  } else if (!bytes_at(profile, 16, "RGB ")) {
    decoded.notes.emplace_back(PROFILE_NOT_RGB_NOTE);
    decoded.icc_profile.reset();
  }
}

// Looks only at the entries of the first directory; a block whose directory cannot be read counts
// as having no subdirectory.
bool has_exif_subdirectory(const std::vector<std::uint8_t>& exif) {
  const auto directory = read_exif_ifd0(exif);
  return directory && std::ranges::any_of(directory->entries, [](const ExifEntry& entry) {
           return entry.tag == EXIF_SUBDIRECTORY_TAG || entry.tag == GPS_SUBDIRECTORY_TAG;
         });
}

// The chunk editor's form of a container; none where the encoder writes the
// profile and the texts itself.
std::optional<MetadataFormat> editor_format(MetadataContainer container) {
  switch (container) {
    case MetadataContainer::PngChunks: return MetadataFormat::Png;
    case MetadataContainer::JpegSegments: return MetadataFormat::Jpeg;
    case MetadataContainer::WebpChunks: return MetadataFormat::Webp;
    case MetadataContainer::TiffTags: break;
  }
  return std::nullopt;
}

// For the encoders that hand back a whole file: the profile and the EXIF
// block are put in by the editor, and the file is written out.
std::expected<EncodedImage, ConversionError> with_metadata(std::expected<std::vector<std::uint8_t>, ConversionError> encoded,
                                                           MetadataContainer container, DecodedImage& adapted,
                                                           const platform::File& out) {
  // The pixels are in the encoded file by now: let them go before the
  // editor makes its copies of that file.
  adapted.image = WorkingImage{};
  // Checked after the pixels are released, so they are gone on the failing path too.
  if (!encoded) return std::unexpected(encoded.error());
  const std::optional<MetadataFormat> format = editor_format(container);
  // With neither a profile nor an EXIF block the encoder's bytes are written as they are, without
  // a pass through the editor.
  if (format && (adapted.icc_profile || adapted.exif)) {
    auto embedded = embed_metadata(*format, *encoded, adapted.icc_profile, adapted.exif);
    if (!embedded) return std::unexpected(ConversionError::failed(fmt::format("metadatos: {}", embedded.error())));
    *encoded = std::move(*embedded);
  }
  // Nothing reaches the output before this point, so a failure in encoding or embedding leaves it
  // untouched.
  if (auto written = out.write_all(*encoded); !written) return std::unexpected(ConversionError::io(written.error()));
  return EncodedImage{encoded->size(), std::move(adapted.notes)};
}

// For the encoders that write as they go.
std::expected<EncodedImage, ConversionError> written(std::expected<std::uint64_t, ConversionError> size,
                                                     DecodedImage& adapted) {
  if (!size) return std::unexpected(size.error());
  return EncodedImage{*size, std::move(adapted.notes)};
}

std::expected<EncodedImage, ConversionError> encode_png_into(DecodedImage& adapted, Preset preset,
                                                             const platform::File& out) {
  // The chunks are made before encoding because encode_png writes to the file as it goes and needs
  // them at hand; a fault in them is reported before anything is written.
  auto chunks = png_metadata_chunks(adapted.icc_profile, adapted.exif);
  if (!chunks) return std::unexpected(ConversionError::failed(fmt::format("metadatos: {}", chunks.error())));
  // Only the image is moved here. The notes stay in adapted until written() has seen that the
  // encoding succeeded.
  return written(encode_png(std::move(adapted.image), preset, out, *chunks), adapted);
}

std::expected<EncodedImage, ConversionError> encode_with(const ImageTraits& traits, DecodedImage& adapted,
                                                         Preset preset, const platform::File& out) {
  // Every encoder takes the picture over and lets it go as early as it can.
  switch (traits.encoder) {
    case ImageEncoder::Png: return encode_png_into(adapted, preset, out);
    case ImageEncoder::Jpeg:
      // The argument is evaluated first: the encoder has finished with the picture by the time
      // with_metadata clears adapted.image.
      return with_metadata(encode_jpeg(std::move(adapted.image), preset), traits.metadata, adapted, out);
    case ImageEncoder::Webp:
      return with_metadata(encode_webp(std::move(adapted.image), preset), traits.metadata, adapted, out);
    case ImageEncoder::Tiff:
      return written(encode_tiff(std::move(adapted.image), adapted.icc_profile, adapted.exif, out), adapted);
  }
  return std::unexpected(ConversionError::unsupported());
}

}  // namespace

// Goes by the samples, not the layout: an RGBA picture whose pixels are all opaque gives false, so
// it gets no note about lost transparency.
bool has_transparency(const WorkingImage& image) {
  switch (image.layout) {
    case PixelLayout::RGBA8: return any_alpha_below<std::uint8_t>(image.samples8(), 255);
    case PixelLayout::RGBA16: return any_alpha_below<std::uint16_t>(image.samples16(), 65535);
    case PixelLayout::RGB8:
    case PixelLayout::RGB16: return false;
  }
  return false;
}

WorkingImage flatten_onto_white(WorkingImage image) {
  if (image.layout != PixelLayout::RGBA8) throw std::invalid_argument("flatten_onto_white needs RGBA8");
  const std::vector<std::uint8_t>& rgba = image.samples8();
  std::vector<std::uint8_t> rgb;
  // Four samples in, three out; reserving the exact size keeps the vector from growing, and
  // briefly holding two copies, on a large picture.
  rgb.reserve(rgba.size() / 4 * 3);
  // The RGBA samples are given back as they are flattened.
  platform::ReadFront front(rgba.data(), rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    for (std::size_t k = 0; k < 3; ++k) {
      // The 127 rounds to the nearest value. For colour 100 under alpha 128: 12800 + 127 × 255 +
      // 127 = 45312, and 45312 / 255 gives 177. The sum is at most 65025 + 127, so the result
      // stays within 255.
      rgb.push_back(static_cast<std::uint8_t>((rgba[i + k] * a + (255 - a) * 255 + 127) / 255));
    }
    // Once per 1048576 samples instead of at each pixel; i is a multiple of 4, so it meets these
    // marks exactly. Everything before i has been read by now and the loop does not go back to it.
    if ((i & 0xFFFFF) == 0) front.read_up_to(i);
  }
  return WorkingImage{image.width, image.height, PixelLayout::RGB8, std::move(rgb)};
}

DecodedImage adapt_to_target(DecodedImage decoded, SourceKind kind, const TargetFormat& target, Preset preset) {
  // Without image traits there is nothing to fit to: only the profile is checked, and pixels and
  // EXIF pass through.
  const ImageTraits* traits = target.image ? &*target.image : nullptr;
  if (traits == nullptr) {
    check_profile(decoded);
    return decoded;
  }
  if (lossy_source_note_applies(kind, *traits, preset)) {
    decoded.notes.push_back(fmt::format(LOSSY_SOURCE_NOTE, SOURCE_KIND_NAMES[static_cast<std::size_t>(kind)]));
  }
  // Asked before narrowing, on the original samples: a 16-bit alpha just below 65535 may become
  // 255 in 8 bits and would then go unnoticed.
  if (!traits->holds_alpha && has_transparency(decoded.image)) decoded.notes.emplace_back(traits->flattened_note);
  if (!traits->holds_16_bit && is_16_bit(decoded.image.layout)) {
    decoded.notes.emplace_back(traits->narrowed_note);
    decoded.image = narrow_working_image(std::move(decoded.image));
  }
  // Narrowed first, so that flattening only ever sees 8-bit samples.
  if (!traits->holds_alpha && decoded.image.layout == PixelLayout::RGBA8) {
    // Opaque RGBA pictures come here as well, without a note, since the target takes no fourth
    // channel.
    decoded.image = flatten_onto_white(std::move(decoded.image));
  }
  check_profile(decoded);
  // Exactly 65000 bytes are still kept. With the six bytes of the "Exif" header that makes 65006,
  // below the 65533 a JPEG segment can hold.
  if (traits->metadata == MetadataContainer::JpegSegments && decoded.exif && decoded.exif->size() > MAX_JPEG_EXIF) {
    decoded.notes.emplace_back(JPEG_EXIF_TOO_LARGE_NOTE);
    decoded.exif.reset();
  }
  // The block is not removed here: encode_tiff still receives it. The two notes are independent,
  // and both can be added.
  if (traits->metadata == MetadataContainer::TiffTags && decoded.exif) {
    if (has_exif_subdirectory(*decoded.exif)) decoded.notes.emplace_back(TIFF_EXIF_REDUCED_NOTE);
    if (tiff_texts(decoded.exif).left_out) decoded.notes.emplace_back(TIFF_TEXT_LEFT_OUT_NOTE);
  }
  return decoded;
}

std::expected<EncodedImage, ConversionError> encode_adapted(DecodedImage adapted, const TargetFormat& target,
                                                            Preset preset, const platform::File& out) {
  if (!target.image) return std::unexpected(ConversionError::unsupported());
  // adapted is this function's own copy, passed on by reference so that the encoders can take it
  // apart piece by piece.
  return encode_with(*target.image, adapted, preset, out);
}

namespace {

// HEIF to JPEG where no step of ours touches the pixels (8 bits, no alpha,
// values that read as JPEG's, sampling the preset keeps): libheif's planes
// go to the compressor as they are, never converted to RGB and back. None
// when the picture is not such a one.
std::optional<std::expected<EncodedImage, ConversionError>> convert_heif_planes(const std::filesystem::path& source,
                                                                                SourceKind kind,
                                                                                const TargetFormat& target,
                                                                                Preset preset,
                                                                                const platform::File& out,
                                                                                MemoryAdmission& admission) {
  // The caller must have checked that target.image is set; the dereference relies on it.
  const ImageTraits& traits = *target.image;
  // These tests need no file access, so other conversions leave before the source is read.
  if ((kind != SourceKind::Heif && kind != SourceKind::Avif) || traits.encoder != ImageEncoder::Jpeg ||
      preset == Preset::Lossless) {
    return std::nullopt;
  }
  auto bytes = read_source_bytes(source, &admission);
  if (!bytes) return std::unexpected(ConversionError::io(bytes.error()));
  auto planes = decode_heif_planes(*bytes, &admission);
  // An error is final and does not lead to a second try through decode_image. An empty optional
  // inside a success means that the planes do not qualify, and the ordinary route then reads the
  // file anew.
  if (!planes) return std::unexpected(planes.error());
  if (!*planes) return std::nullopt;
  // Swapping with an empty vector gives the memory back, which clear() would not do; the
  // compressed file is no longer needed once the planes exist.
  std::vector<std::uint8_t>().swap(*bytes);
  DecodedImage decoded;
  decoded.icc_profile = std::move((*planes)->icc_profile);
  decoded.exif = std::move((*planes)->exif);
  // The image is empty here. That works because pixels are not turned for Heif and Avif; the call
  // only resets the orientation in the EXIF block.
  orient_decoded_image(decoded, kind);
  // Run for its notes and its checks of profile and EXIF; the pixels that get encoded are the
  // planes.
  DecodedImage adapted = adapt_to_target(std::move(decoded), kind, target, preset);
  return with_metadata(encode_jpeg_planes(std::move((*planes)->planes), preset), traits.metadata, adapted, out);
}

}  // namespace

std::expected<EncodedImage, ConversionError> convert_image(const std::filesystem::path& source, SourceKind kind,
                                                           const TargetFormat& target, Preset preset,
                                                           const platform::File& out) {
  // Declared here so that it outlives the call below, which keeps a reference to it in its
  // admission.
  MemoryBudget unlimited;
  return convert_image(source, kind, target, preset, out, unlimited, ToolSearch::system());
}

std::expected<EncodedImage, ConversionError> convert_image(const std::filesystem::path& source, SourceKind kind,
                                                           const TargetFormat& target, Preset preset,
                                                           const platform::File& out, MemoryBudget& memory,
                                                           const ToolSearch& tools) {
  // Held until the encoded file is all that is left of the picture.
  MemoryAdmission admission(memory);
  if (target.image) {
    // An optional that holds an error is also true, so a failure on this route is returned as it
    // is.
    if (auto encoded = convert_heif_planes(source, kind, target, preset, out, admission)) return std::move(*encoded);
  }
  // Matters for the depth at which camera RAW is developed; a target without image traits asks for
  // 8 bits.
  const bool keep16 = target.image && target.image->holds_16_bit;
  auto decoded = decode_image(tools, source, kind, keep16, &admission);
  if (!decoded) return std::unexpected(decoded.error());
  // The fitted picture is moved along, so no second copy of the pixels is held while encoding.
  return encode_adapted(adapt_to_target(std::move(*decoded), kind, target, preset), target, preset, out);
}

}  // namespace velmarind::engine::raster
