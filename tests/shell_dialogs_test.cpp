// The open dialog: its answer as the page receives it, and where it opens
// (the real GTK chooser under a private Xvfb).

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "shell/dialogs.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace velmarind::shell {
namespace {

// The arguments are the picked paths, whether several were allowed and whether the dialog was
// cancelled. A cancel outranks a path that is still filled in. The answers are JSON text, so a
// single path is expected with its own quotes around it.
TEST(ShellDialogs, AnswerByChoice) {
  EXPECT_EQ(open_dialog_reply({}, false, true).value(), "null");
  EXPECT_EQ(open_dialog_reply({"/x"}, true, true).value(), "null") << "cancelled";
  EXPECT_EQ(open_dialog_reply({}, true, false).value(), "null") << "nothing picked";
  EXPECT_EQ(open_dialog_reply({"/home/ana/Fotos \"2024\""}, false, false).value(), R"("/home/ana/Fotos \"2024\"")");
  EXPECT_EQ(open_dialog_reply({"/a.png"}, true, false).value(), R"(["/a.png"])") << "several allowed: always a list";
  EXPECT_EQ(open_dialog_reply({"/a.png", "/ñ.flac"}, true, false).value(), R"(["/a.png","/ñ.flac"])");
}

// The byte fe occurs nowhere in UTF-8, so one bad path fails the whole answer even though "/a.png"
// is fine. The error text must itself be valid, so it carries U+FFFD (ef bf bd) in place of that
// byte.
TEST(ShellDialogs, APathThatIsNotUtf8FailsTheAnswer) {
  const auto reply = open_dialog_reply({"/a.png", "/b\xfe.png"}, true, false);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "La ruta elegida no es texto Unicode válido: /b\xef\xbf\xbd.png");
}

TEST(ShellDialogs, TheNextDialogOpensWhereTheChoiceLies) {
  // With files, the parent of the first path counts: "/media/usb/b.png" has no say here. With a
  // folder choice the path itself is kept, not its parent.
  EXPECT_EQ(folder_of_choice({"/media/usb/Fotos/a.png", "/media/usb/b.png"}, false),
            std::filesystem::path("/media/usb/Fotos")) << "a file typed in, wherever the dialog was";
  EXPECT_EQ(folder_of_choice({"/media/usb/Salida"}, true), std::filesystem::path("/media/usb/Salida"));
  EXPECT_EQ(folder_of_choice({}, false), std::nullopt);
}

// The chooser that the native dialog shows, once GTK has made it.
GtkFileChooser* shown_chooser() {
  // About four seconds in all, 400 rounds with a 10 ms sleep, then null.
  for (int i = 0; i < 400; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    GList* windows = gtk_window_list_toplevels();
    GtkFileChooser* found = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
        found = GTK_FILE_CHOOSER(item->data);
      }
    }
    // Frees only the list; the windows in it belong to GTK.
    g_list_free(windows);
    if (found != nullptr) return found;
    g_usleep(10000);
  }
  return nullptr;
}

std::string current_folder(GtkFileChooser* chooser) {
  // GTK hands over a newly allocated string, or null when no folder is current. The text for null
  // lets a comparison fail readably.
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  std::string text = folder != nullptr ? folder : "(none: Recent)";
  g_free(folder);
  return text;
}

TEST(ShellDialogs, OpenInTheHomeFolderThenInTheLastFolderUsed) {
  testing::TempDir home;
  std::filesystem::create_directories(home.path() / "Fotos");
  ::setenv("HOME", home.path().c_str(), 1);
  // The home is set before GTK starts, since GLib may look HOME up once and keep it.
  testing::use_private_desktop_home(home.path());
  auto display = testing::XvfbDisplay::start();
  ASSERT_TRUE(display) << display.error();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  app::RememberedFolder last_folder;
  std::optional<app::Reply> answer;
  // Both rounds share last_folder and both expect the home folder, so the cancel in the first must
  // leave nothing remembered for the second.
  for (const bool directory : {true, false}) {
    show_open_dialog(nullptr, {.multiple = !directory, .directory = directory}, last_folder,
                     [&](app::Reply reply) { answer = std::move(reply); });
    GtkFileChooser* chooser = shown_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(current_folder(chooser), home.path().string()) << "nothing used yet; directory " << directory;
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(answer->value(), "null");
    // Without this reset the next wait loop would end at once on the old answer.
    answer.reset();
  }

  show_open_dialog(nullptr, {.multiple = false, .directory = true}, last_folder, [&](app::Reply reply) { answer = std::move(reply); });
  GtkFileChooser* chooser = shown_chooser();
  ASSERT_NE(chooser, nullptr);
  // The chooser changes folder asynchronously. Accepting before it reports the new one could
  // return the home folder instead.
  gtk_file_chooser_set_current_folder(chooser, (home.path() / "Fotos").c_str());
  while (current_folder(chooser) != (home.path() / "Fotos").string()) g_main_context_iteration(nullptr, TRUE);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  while (!answer) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(answer->value(), "\"" + (home.path() / "Fotos").string() + "\"");
  answer.reset();

  // A file dialog now, so the folder remembered from a folder dialog has to carry over to the
  // other kind.
  show_open_dialog(nullptr, {.multiple = true, .directory = false}, last_folder, [&](app::Reply reply) { answer = std::move(reply); });
  chooser = shown_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(current_folder(chooser), (home.path() / "Fotos").string()) << "the last folder used";
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  while (!answer) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace
}  // namespace velmarind::shell
