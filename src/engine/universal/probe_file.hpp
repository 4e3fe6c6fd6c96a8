#pragma once
// ffprobe's description of a file, read once into the typed probe record
// that classification, the audio conversion and the ffmpeg picture decoder
// all use.

#include <expected>
#include <filesystem>

#include "engine/conversion_error.hpp"
#include "engine/helper_arguments.hpp"
#include "engine/probe.hpp"
#include "engine/tools.hpp"

namespace velmarind::engine::universal {

// ffprobe run on the path (probe_arguments, its time limit) and its answer
// judged here: ffprobe's failures are classified with the source-protection
// switch on; an answer that is not a well-formed probe record gives
// Corrupt, and a playlist or list of other files gives Unsupported, each
// with its reason.
std::expected<Probe, ConversionError> probe_file(const std::filesystem::path& path);
std::expected<Probe, ConversionError> probe_file(const ToolSearch& search, const std::filesystem::path& path);

}  // namespace velmarind::engine::universal
