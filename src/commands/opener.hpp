#pragma once
// Opens a path with the system's default handler: a folder in the file
// manager, a file in its associated program.

#include <expected>
#include <filesystem>
#include <string>

namespace velmarind::commands {

class Opener {
 public:
  virtual ~Opener() = default;
  // The error is the service's own text, which becomes the command's reply.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
};

}  // namespace velmarind::commands
