#pragma once
// The system's opener through GIO: a folder opens in the file manager, a
// file in the program associated with its type.

#include <string>

#include "commands/opener.hpp"

namespace velmarind::shell {

class GioOpener : public commands::Opener {
 public:
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
};

// What was asked to open, as the person would name it.
enum class OpenedKind { Folder, TextFile, OtherFile };

// The Spanish text of a GIO failure (a GIOErrorEnum code) when opening a
// thing of this kind; the page adds the next step that fits it.
std::string open_failure_text(int gio_code, OpenedKind kind);

}  // namespace velmarind::shell
