#include "engine/convert_job.hpp"

#include "engine/output_names.hpp"
#include "engine/raster/image_error.hpp"
#include "engine/target_format.hpp"
#include "platform/files.hpp"

namespace velmarind::engine {

namespace {

using platform::SystemError;
using raster::SourceKind;
using Result = std::expected<JobOutcome, ConversionError>;

std::unexpected<ConversionError> io_error(const SystemError& e) { return std::unexpected(ConversionError::io(e)); }

std::expected<raster::EncodedImage, ConversionError> guarded_convert_image(const EngineSeams& seams, EngineState& state,
                                                                          const JobSpec& job, SourceKind kind,
                                                                          const platform::File& out) {
  try {
    if (!seams.convert_image) {
      return raster::convert_image(job.item.path, kind, *job.targetFormat, job.preset, out, state.memory,
                                   state.tools());
    }
    return seams.convert_image(job.item.path, kind, *job.targetFormat, job.preset, out);
  } catch (const std::bad_alloc&) {
    // Memory ran out: the picture is too large for this machine, not damaged.
    return std::unexpected(ConversionError::failed(raster::IMAGE_TOO_LARGE_TEXT));
  } catch (...) {
    // Whatever unwound out of the decoders is a picture we could not read.
    return std::unexpected(ConversionError::corrupt());
  }
}

// Copying is considered only when the source is already of the target's own kind. For an
// UnlessCompact target, Compact then gives ReencodeIfSmaller, while Lossless and Balanced give
// PlainCopy.
ImagePlan plan_for(const ImageTraits& target, SourceKind kind, Preset preset) {
  if (kind != target.own_kind) return ImagePlan::Reencode;
  if (target.plain_copy == PlainCopyRule::UnlessCompact && preset == Preset::Compact) {
    return ImagePlan::ReencodeIfSmaller;
  }
  return ImagePlan::PlainCopy;
}

// Why a source that was there at the scan cannot be read now.
ConversionError source_error(const SystemError& e) {
  switch (e.kind()) {
    case platform::ErrorKind::IsADirectory:  // a folder where the file was is a file that is gone
      return ConversionError::missing().with_reason("a folder stands at the source's name");
    case platform::ErrorKind::FilesystemLoop:  // so is a link put in its place
      return ConversionError::missing().with_reason("a link stands at the source's name");
    case platform::ErrorKind::NotFound: return ConversionError::missing();
    // A pipe or a device would block its reader forever, and a running job
    // cannot be cancelled.
    case platform::ErrorKind::Unsupported:
      return ConversionError::unsupported().with_reason("not a regular file (a pipe, a socket or a device)");
    case platform::ErrorKind::PermissionDenied: return ConversionError::protected_source().with_reason(e.message());
    default: return ConversionError::io(e);
  }
}

std::expected<WrittenOutput, ConversionError> write_image(const JobSpec& job, const platform::File& source,
                                                          const TargetFormat* format, PartialFile& partial,
                                                          EngineState& state,
                                                          const EngineSeams& seams) {
  if (!format || !format->image) return std::unexpected(ConversionError::unsupported());
  const SourceKind kind = raster::detect_source_kind(source, job.item.ext).value_or(SourceKind::Unknown);
  auto status = source.metadata();
  if (!status) return io_error(status.error());
  const std::uint64_t source_size = status->size;
  if (auto created = partial.create(); !created) return io_error(created.error());
  const platform::File& out = partial.file();

  const ImagePlan plan = plan_for(*format->image, kind, job.preset);
  if (plan == ImagePlan::PlainCopy) {
    if (auto copied = out.copy_from(source); !copied) return io_error(copied.error());
    return WrittenOutput{{}, false, source_size};
  }

  // The encoded file goes straight into the partial file.
  auto encoded = guarded_convert_image(seams, state, job, kind, out);
  if (!encoded) return std::unexpected(encoded.error());
  if (plan == ImagePlan::ReencodeIfSmaller && encoded->size >= source_size) {
    encoded->notes.emplace_back(RECOMPRESSION_NOTE);
    if (auto cleared = out.clear(); !cleared) return io_error(cleared.error());
    if (auto copied = out.copy_from(source); !copied) return io_error(copied.error());
    return WrittenOutput{std::move(encoded->notes), false, source_size};
  }
  return WrittenOutput{std::move(encoded->notes), true, source_size};
}

Result finish(PartialFile& partial, Reservation& reservation, ClaimedOutputPaths& claims, WrittenOutput written,
              const EngineSeams& seams) {
  for (;;) {
    auto moved = partial.move_to(reservation.path, reservation.replaces);
    if (moved) break;
    if (reservation.replaces || moved.error().kind() != platform::ErrorKind::AlreadyExists) {
      return io_error(moved.error());
    }
    // Another program took the name after it was reserved: its file stays.
    reserve_next_output_path(claims, reservation);
  }
  auto output = seams.read_output_metadata(partial.in_folder(reservation.path));
  if (!output) return io_error(output.error());
  const auto saved = static_cast<std::int64_t>(written.source_size - output->size);
  return Converted{std::move(written.notes), saved, written.reencoded};
}

// Overwriting in the source's own folder, a picture that would be copied as
// it is would only come back beside itself under a number.
bool is_unchanged_copy_of_itself(const JobSpec& job, const TargetFormat& format, const fs::path& outputDir,
                                 const std::string& stem, ConflictPolicy policy, const platform::File& source,
                                 const platform::FileMetadata& identity) {
  if (policy != ConflictPolicy::Overwrite || job.item.kind != MediaKind::Image || !format.image) return false;
  const auto plain = platform::read_metadata(outputDir / output_file_name(stem, std::string(format.extension)));
  if (!plain || plain->device != identity.device || plain->inode != identity.inode) return false;
  const SourceKind kind = raster::detect_source_kind(source, job.item.ext).value_or(SourceKind::Unknown);
  return plan_for(*format.image, kind, job.preset) == ImagePlan::PlainCopy;
}

}  // namespace

ImagePlan plan_image(SourceKind kind, const TargetFormat& target, Preset preset) {
  return target.image ? plan_for(*target.image, kind, preset) : ImagePlan::Reencode;
}

std::expected<JobOutcome, ConversionError> convert_job(const JobSpec& job, const fs::path& outputDir,
                                                       ConflictPolicy policy, ClaimedOutputPaths& claims,
                                                       EngineState& state, const EngineSeams& seams) {
  if (!platform::read_metadata(job.item.path)) return std::unexpected(ConversionError::missing());
  const auto stem = file_stem_text(job.item.path);
  if (!stem) return Skipped{};
  // Opened once, and read only through this descriptor from here on: a
  // name swapped for a FIFO or a link meanwhile is never opened again.
  auto source = platform::open_source_file(job.item.path);
  if (!source) return std::unexpected(source_error(source.error()));
  auto identity = source->metadata();
  if (!identity) return io_error(identity.error());
  const TargetFormat* format = job.targetFormat;
  if (format == nullptr) return std::unexpected(ConversionError::unsupported());

  if (is_unchanged_copy_of_itself(job, *format, outputDir, *stem, policy, *source, *identity)) {
    return Skipped{{std::string(UNCHANGED_COPY_NOTE)}};
  }
  auto reservation = reserve_output_path(claims, outputDir, *stem, std::string(format->extension), policy,
                                         FileIdentity{identity->device, identity->inode});
  if (!reservation) return Skipped{};

  // The branches, and the libraries and helper programs below them, reach
  // the source by its descriptor's path.
  JobSpec opened = job;
  opened.item.path = platform::descriptor_path(source->descriptor());
  // When the partial name is taken, the next output name is.
  PartialFile partial(state.partial_files, reservation->path, [&] {
    reserve_next_output_path(claims, *reservation);
    return reservation->path;
  });
  auto written = job.item.kind == MediaKind::Image ? write_image(opened, *source, format, partial, state, seams)
                 : seams.convert_audio                 ? seams.convert_audio(opened, partial)
                                                       : convert_audio_with_tools(opened, partial, state.tools());
  if (!written) return std::unexpected(written.error());
  if (reservation->kept_source) written->notes.insert(written->notes.begin(), std::string(SOURCE_KEPT_NOTE));
  return finish(partial, *reservation, claims, std::move(*written), seams);
}

std::expected<JobOutcome, ConversionError> convert_job(const JobSpec& job, const fs::path& outputDir,
                                                       ConflictPolicy policy, const EngineSeams& seams) {
  ClaimedOutputPaths claims;
  EngineState state;
  return convert_job(job, outputDir, policy, claims, state, seams);
}

}  // namespace velmarind::engine
