#pragma once
// The audio branch of a job: from the reserved output name to a written
// partial file.

#include <expected>

#include "engine/conversion_error.hpp"
#include "engine/job.hpp"
#include "engine/partial_file.hpp"

namespace velmarind::engine {

std::expected<WrittenOutput, ConversionError> convert_audio(const JobSpec& spec, PartialFile& partial);

}  // namespace velmarind::engine
