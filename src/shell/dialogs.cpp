/*
 * Shows GTK's native file chooser and turns its response into a JSON reply. show_open_dialog does
 * not wait for the choice: it leaves a heap-allocated PendingDialog to the response handler, which
 * collects the paths, remembers the folder, builds the reply, releases the dialog and calls `done`
 * last. A cancelled dialog skips the collecting and leaves the remembered folder as it was.
 */
#include "shell/dialogs.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/core.h>
#include "platform/json_value.hpp"
#include "platform/text.hpp"

namespace velmarind::shell {

namespace {

struct PendingDialog {
  GtkFileChooserNative* dialog = nullptr;
  bool multiple = false;
  bool directory = false;
  app::RememberedFolder* last_folder = nullptr;  // outlives the dialog: the process's
  std::function<void(app::Reply)> done;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  // Takes over the object allocated in show_open_dialog and frees it on return, so this handler
  // may run only once per dialog.
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  std::vector<std::string> filenames;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* item = list; item != nullptr; item = item->next) {
      // Copies the name, because the list and its strings are freed right after the loop.
      filenames.emplace_back(static_cast<const char*>(item->data));
    }
    g_slist_free_full(list, g_free);
    // Not the folder the dialog showed: a path typed in may lie anywhere.
    if (auto folder = folder_of_choice(filenames, pending->directory)) pending->last_folder->remember(*folder);
  }
  auto reply = open_dialog_reply(filenames, pending->multiple, response != GTK_RESPONSE_ACCEPT);
  g_object_unref(pending->dialog);
  pending->done(std::move(reply));
}

}  // namespace

std::optional<std::filesystem::path> folder_of_choice(const std::vector<std::string>& filenames, bool directory) {
  if (filenames.empty()) return std::nullopt;
  const std::filesystem::path chosen(filenames.front());
  // A chosen file "/home/a/b.txt" gives "/home/a"; a chosen folder "/home/a/c" gives itself.
  return directory ? chosen : chosen.parent_path();
}

app::Reply open_dialog_reply(const std::vector<std::string>& filenames, bool multiple, bool cancelled) {
  if (cancelled || filenames.empty()) {
    return "null";
  }
  // One bad name fails the whole reply, even when `multiple` is false and only the first would be
  // written.
  for (const auto& name : filenames) {
    if (!platform::is_valid_utf8(name)) {
      return std::unexpected(
          fmt::format("La ruta elegida no es texto Unicode válido: {}", platform::lossy_utf8(name)));
    }
  }
  platform::JsonWriter out;
  // The shape follows the request, not the number picked: a single "/a" is written as ["/a"] when
  // `multiple` is set and as "/a" when it is not.
  if (!multiple) {
    out.string(filenames.front());
  } else {
    out.begin_array();
    for (const auto& name : filenames) out.string(name);
    out.end_array();
  }
  auto written = std::move(out).finish();
  if (!written) return std::unexpected(std::move(written.error().message));
  return std::move(*written);
}

void show_open_dialog(GtkWindow* parent, OpenDialogOptions options, app::RememberedFolder& last_folder,
                      std::function<void(app::Reply)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, parent,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
  // Left alone, GTK opens on "Recent", where no folder can be chosen.
  const auto start = last_folder.get();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog),
                                      start && !start->empty() ? start->c_str() : g_get_home_dir());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* pending = new PendingDialog{
      .dialog = dialog, .multiple = options.multiple, .directory = options.directory, .last_folder = &last_folder, .done = std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace velmarind::shell
