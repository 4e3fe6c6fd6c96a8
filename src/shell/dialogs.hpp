#pragma once
// The native open dialog: several files, or one folder, picked by the person.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/command_call.hpp"
#include "app/remembered_folder.hpp"

namespace velmarind::shell {

struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
};

// The reply's JSON: null when nothing was picked, the path as a text, or a
// list of paths when several could be picked. A path that is not valid
// UTF-8 cannot be written and fails the reply.
app::Reply open_dialog_reply(const std::vector<std::string>& filenames, bool multiple, bool cancelled);

// Where the next dialog opens after this choice: the chosen folder, or the
// folder of the first chosen file.
std::optional<std::filesystem::path> folder_of_choice(const std::vector<std::string>& filenames, bool directory);

// Shows the dialog over `parent`, opening in `last_folder` (the home folder
// when none) and keeping there the folder of an accepted one, and answers
// `done` once, on the main thread.
void show_open_dialog(GtkWindow* parent, OpenDialogOptions options, app::RememberedFolder& last_folder,
                      std::function<void(app::Reply)> done);

}  // namespace velmarind::shell
