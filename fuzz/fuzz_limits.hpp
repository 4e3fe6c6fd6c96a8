#pragma once
// What the picture readers' fuzz targets share: an allocation limit well
// under libFuzzer's own (-rss_limit_mb, -malloc_limit_mb), so that a reader
// asking for more than its limit is a finding, and a scratch file for the
// readers that take a path.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace velmarind::fuzz {

inline constexpr std::uint64_t FUZZ_DECODE_LIMIT = 256ULL << 20;

// A file of these bytes, one per process, rewritten for every input.
inline std::filesystem::path scratch_file(const std::uint8_t* data, std::size_t size, const char* extension) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("velmarind-fuzz-" + std::to_string(getpid()) + extension);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return path;
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);
  return path;
}

}  // namespace velmarind::fuzz
