#pragma once
// The native open dialog: several files, or one folder, picked by the person.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "app/command_call.hpp"

namespace velmarind::shell {

struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
};

// The reply's JSON: null when nothing was picked, the path as a text, or a
// list of paths when several could be picked. A path that is not valid
// UTF-8 cannot be written and fails the reply.
app::Reply open_dialog_reply(const std::vector<std::string>& filenames, bool multiple, bool cancelled);

// Shows the dialog over `parent` and answers `done` once, on the main thread.
void show_open_dialog(GtkWindow* parent, OpenDialogOptions options, std::function<void(app::Reply)> done);

}  // namespace velmarind::shell
