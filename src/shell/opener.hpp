#pragma once
// The system's opener through GIO: a folder opens in the file manager, a
// file in the program associated with its type.

#include "commands/opener.hpp"

namespace velmarind::shell {

class GioOpener : public commands::Opener {
 public:
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
};

}  // namespace velmarind::shell
