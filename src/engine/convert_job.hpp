#pragma once
// The engine's one entry: one job in, one output file (or a reason) out.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "engine/conversion_error.hpp"
#include "engine/engine_state.hpp"
#include "engine/job.hpp"
#include "engine/output_names.hpp"
#include "engine/partial_file.hpp"
#include "engine/audio.hpp"
#include "engine/raster/convert_image.hpp"
#include "platform/files.hpp"

namespace velmarind::engine {

// The note of a job passed over because its output would be its own source
// again, unchanged, in the same folder.
inline constexpr std::string_view UNCHANGED_COPY_NOTE =
    "Ya estaba en este formato en la carpeta de destino: no se hizo otra copia.";
inline constexpr std::string_view RECOMPRESSION_NOTE =
    "No se recomprimió: el resultado no era más pequeño que el original.";

enum class ImagePlan : std::uint8_t { PlainCopy, ReencodeIfSmaller, Reencode };

ImagePlan plan_image(raster::SourceKind kind, const TargetFormat& target, Preset preset);

// The two places where the frame hands a job on; tests put doubles here.
// Left empty, the engine's own run on the job's EngineState.
struct EngineSeams {
  std::function<std::expected<raster::EncodedImage, ConversionError>(
      const std::filesystem::path&, raster::SourceKind, const TargetFormat&, Preset, const platform::File&)>
      convert_image;
  std::function<std::expected<WrittenOutput, ConversionError>(const JobSpec&, PartialFile&)> convert_audio;
  // Reads the finished output's size; a disk that fails here cannot be staged.
  std::function<std::expected<platform::FileMetadata, platform::SystemError>(const std::filesystem::path&)>
      read_output_metadata = platform::read_metadata;
};

// One job of a run: `claims` is the run's, shared by all its jobs, and
// `state` the process's, shared by every run. It may wait on the memory
// budget and on its helper programs.
std::expected<JobOutcome, ConversionError> convert_job(const JobSpec& job, const std::filesystem::path& outputDir,
                                                       ConflictPolicy policy, ClaimedOutputPaths& claims,
                                                       EngineState& state, const EngineSeams& seams = {});
// A job on its own, as the only one of its run and of its process.
std::expected<JobOutcome, ConversionError> convert_job(const JobSpec& job, const std::filesystem::path& outputDir,
                                                       ConflictPolicy policy, const EngineSeams& seams = {});

}  // namespace velmarind::engine
