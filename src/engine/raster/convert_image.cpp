#include "engine/raster/convert_image.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "engine/raster/encode_jpeg.hpp"
#include "engine/raster/encode_png.hpp"
#include "engine/raster/encode_tiff.hpp"
#include "engine/raster/encode_webp.hpp"
#include "engine/raster/exif.hpp"
#include "engine/raster/metadata.hpp"

namespace velmarind::engine::raster {

namespace {

constexpr std::uint16_t EXIF_SUBDIRECTORY_TAG = 34665;
constexpr std::uint16_t GPS_SUBDIRECTORY_TAG = 34853;

bool lossy_source_note_applies(SourceKind kind, std::string_view target, Preset preset) {
  const bool lossy = kind == SourceKind::Jpeg || kind == SourceKind::Heif || kind == SourceKind::Avif;
  return lossy && (target == "png" || target == "tiff" || (target == "webp" && preset == Preset::Lossless));
}

template <class Sample>
bool any_alpha_below(const std::vector<Sample>& samples, Sample opaque) {
  for (std::size_t i = 3; i < samples.size(); i += 4) {
    if (samples[i] < opaque) return true;
  }
  return false;
}

bool bytes_at(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::string_view text) {
  return bytes.size() >= offset + text.size() && std::memcmp(bytes.data() + offset, text.data(), text.size()) == 0;
}

// Keeps an RGB profile, drops one that is not even an ICC profile silently,
// and any other colour space with a note.
void check_profile(DecodedImage& decoded) {
  if (!decoded.icc_profile) return;
  const std::vector<std::uint8_t>& profile = *decoded.icc_profile;
  if (profile.size() < MIN_ICC_PROFILE_SIZE || !bytes_at(profile, 36, "acsp")) {
    decoded.icc_profile.reset();
  } else if (!bytes_at(profile, 16, "RGB ")) {
    decoded.notes.emplace_back(PROFILE_NOT_RGB_NOTE);
    decoded.icc_profile.reset();
  }
}

bool has_exif_subdirectory(const std::vector<std::uint8_t>& exif) {
  const auto directory = read_exif_ifd0(exif);
  return directory && std::ranges::any_of(directory->entries, [](const ExifEntry& entry) {
           return entry.tag == EXIF_SUBDIRECTORY_TAG || entry.tag == GPS_SUBDIRECTORY_TAG;
         });
}

std::expected<EncodedImage, ConversionError> with_metadata(std::expected<std::vector<std::uint8_t>, ConversionError> encoded,
                                                           MetadataFormat format, DecodedImage& adapted) {
  // The pixels are in the encoded file by now: let them go before the
  // editor makes its copies of that file.
  adapted.image = WorkingImage{};
  if (!encoded) return std::unexpected(encoded.error());
  if (!adapted.icc_profile && !adapted.exif) return EncodedImage{std::move(*encoded), std::move(adapted.notes)};
  auto embedded = embed_metadata(format, *encoded, adapted.icc_profile, adapted.exif);
  if (!embedded) return std::unexpected(ConversionError::failed(fmt::format("metadatos: {}", embedded.error())));
  return EncodedImage{std::move(*embedded), std::move(adapted.notes)};
}

}  // namespace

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
  rgb.reserve(rgba.size() / 4 * 3);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    for (std::size_t k = 0; k < 3; ++k) {
      rgb.push_back(static_cast<std::uint8_t>((rgba[i + k] * a + (255 - a) * 255 + 127) / 255));
    }
  }
  return WorkingImage{image.width, image.height, PixelLayout::RGB8, std::move(rgb)};
}

DecodedImage adapt_to_target(DecodedImage decoded, SourceKind kind, std::string_view target, Preset preset) {
  if (lossy_source_note_applies(kind, target, preset)) {
    decoded.notes.push_back(fmt::format(LOSSY_SOURCE_NOTE, SOURCE_KIND_NAMES[static_cast<std::size_t>(kind)]));
  }
  const bool deep = is_16_bit(decoded.image.layout);
  if (target == "jpeg") {
    if (has_transparency(decoded.image)) decoded.notes.emplace_back(JPEG_TRANSPARENCY_NOTE);
    if (deep) decoded.notes.emplace_back(JPEG_DEPTH_NOTE);
    // Narrowing first, so that flattening only ever sees 8-bit samples.
    decoded.image = narrow_working_image(std::move(decoded.image));
    if (decoded.image.layout == PixelLayout::RGBA8) decoded.image = flatten_onto_white(std::move(decoded.image));
  } else if (target == "webp" && deep) {
    decoded.notes.emplace_back(WEBP_DEPTH_NOTE);
    decoded.image = narrow_working_image(std::move(decoded.image));
  }
  check_profile(decoded);
  if (target == "jpeg" && decoded.exif && decoded.exif->size() > MAX_JPEG_EXIF) {
    decoded.notes.emplace_back(JPEG_EXIF_TOO_LARGE_NOTE);
    decoded.exif.reset();
  }
  if (target == "tiff" && decoded.exif && has_exif_subdirectory(*decoded.exif)) {
    decoded.notes.emplace_back(TIFF_EXIF_REDUCED_NOTE);
  }
  return decoded;
}

std::expected<EncodedImage, ConversionError> encode_adapted(DecodedImage adapted, std::string_view target,
                                                            Preset preset) {
  if (target == "png") return with_metadata(encode_png(adapted.image, preset), MetadataFormat::Png, adapted);
  // The encoders take the picture over and let it go as early as they can.
  if (target == "jpeg") {
    return with_metadata(encode_jpeg(std::move(adapted.image), preset), MetadataFormat::Jpeg, adapted);
  }
  if (target == "webp") {
    return with_metadata(encode_webp(std::move(adapted.image), preset), MetadataFormat::Webp, adapted);
  }
  if (target == "tiff") {
    // TIFF carries the profile and the basic texts as tags of its own.
    auto encoded = encode_tiff(adapted.image, adapted.icc_profile, adapted.exif);
    if (!encoded) return std::unexpected(encoded.error());
    return EncodedImage{std::move(*encoded), std::move(adapted.notes)};
  }
  return std::unexpected(ConversionError::unsupported());
}

std::expected<EncodedImage, ConversionError> convert_image(const std::filesystem::path& source, SourceKind kind,
                                                           std::string_view target_format, Preset preset) {
  const bool keep16 = target_format == "png" || target_format == "tiff";
  auto decoded = decode_image(source, kind, keep16);
  if (!decoded) return std::unexpected(decoded.error());
  return encode_adapted(adapt_to_target(std::move(*decoded), kind, target_format, preset), target_format, preset);
}

}  // namespace velmarind::engine::raster
