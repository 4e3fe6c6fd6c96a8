#include "engine/audio.hpp"

namespace velmarind::engine {

// Placeholder until the helper programs land.
std::expected<WrittenOutput, ConversionError> convert_audio(const JobSpec&, PartialFile&) {
  return std::unexpected(ConversionError::unsupported());
}

}  // namespace velmarind::engine
