// Any bytes as ffprobe's output: refused or read, never a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmarind::engine::parse_probe(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
