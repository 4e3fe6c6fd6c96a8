#pragma once
// A fresh folder per test, removed with everything in it afterwards.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace velmarind::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file (parents created) and gives its path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const;
  std::filesystem::path write(std::string_view name, const std::vector<std::uint8_t>& bytes) const;
  static void write_at(const std::filesystem::path& file, std::string_view bytes);

 private:
  std::filesystem::path path_;
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
std::vector<std::string> list_names(const std::filesystem::path& folder);  // sorted

}  // namespace velmarind::testing
