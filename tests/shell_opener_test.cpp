// The GIO opener against handlers of the test's own: a private set of
// desktop entries stands in for the system's file manager and programs.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/opener.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::shell {
namespace {

namespace fs = std::filesystem;

class ShellOpener : public ::testing::Test {
 protected:
  // Only our handler is known: text files and folders open with a script
  // that writes down what it was given.
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    const auto script = home_->write("handler.sh", "#!/bin/sh\necho \"$1\" >> \"" + opened().string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
    home_->write("data/applications/velmarind-test-handler.desktop",
                 "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + script.string() +
                     " %f\nMimeType=text/plain;inode/directory;\nNoDisplay=true\n");
    home_->write("config/mimeapps.list",
                 "[Default Applications]\ntext/plain=velmarind-test-handler.desktop\n"
                 "inode/directory=velmarind-test-handler.desktop\n");
    ::setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_->path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home_->path() / "nothing").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home_->path() / "nothing").c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  static void TearDownTestSuite() { delete home_; }

  static fs::path opened() { return home_->path() / "opened.txt"; }

  // What the handler wrote, once it has run (bounded, so a handler that
  // never runs fails the test).
  static std::string wait_for_handler(std::size_t lines) {
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(opened());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  static testing::TempDir* home_;
};

testing::TempDir* ShellOpener::home_ = nullptr;

TEST_F(ShellOpener, OpensAFileAndAFolderWithTheirDefaultHandler) {
  testing::TempDir files;
  const auto log = files.write("registro de conversión.log", "1700000000 | ERROR | ...\n");
  const auto folder = files.path() / "Archivos Convertidos";
  fs::create_directories(folder);
  GioOpener opener;
  ASSERT_TRUE(opener.open_path(log));
  EXPECT_EQ(wait_for_handler(1), log.string() + "\n");
  ASSERT_TRUE(opener.open_path(folder));
  EXPECT_EQ(wait_for_handler(2), log.string() + "\n" + folder.string() + "\n");
}

TEST_F(ShellOpener, ATypeWithoutHandlerIsToldInSpanishAsSuch) {
  testing::TempDir files;
  const auto picture = files.write("foto.png", std::string("\x89PNG\r\n\x1a\n", 8));
  GioOpener opener;
  const auto opened_picture = opener.open_path(picture);
  ASSERT_FALSE(opened_picture);
  EXPECT_EQ(opened_picture.error(), "No hay ningún programa registrado para abrir este tipo de archivo");
}

TEST_F(ShellOpener, APathThatIsGoneIsToldAsMissing) {
  testing::TempDir files;
  GioOpener opener;
  const auto opened = opener.open_path(files.path() / "no está.log");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "El archivo ya no está");
}

// Each cause names what could not be opened, so the page can give the step
// that fits it: a missing handler is not a missing file.
TEST(ShellOpenerTexts, EachCauseAndKindHasItsOwnText) {
  const struct {
    int code;
    OpenedKind kind;
    const char* text;
  } cases[] = {
      {G_IO_ERROR_NOT_SUPPORTED, OpenedKind::Folder, "No hay ningún programa registrado para abrir carpetas"},
      {G_IO_ERROR_NOT_SUPPORTED, OpenedKind::TextFile, "No hay ningún programa registrado para abrir archivos de texto"},
      {G_IO_ERROR_NOT_SUPPORTED, OpenedKind::OtherFile,
       "No hay ningún programa registrado para abrir este tipo de archivo"},
      {G_IO_ERROR_NOT_FOUND, OpenedKind::Folder, "La carpeta ya no está"},
      {G_IO_ERROR_NOT_FOUND, OpenedKind::TextFile, "El archivo ya no está"},
      {G_IO_ERROR_PERMISSION_DENIED, OpenedKind::Folder, "No hay permiso para abrirlo"},
      {G_IO_ERROR_FAILED, OpenedKind::TextFile, "No se pudo iniciar el programa que lo abre"},
  };
  for (const auto& one : cases) {
    EXPECT_EQ(open_failure_text(one.code, one.kind), one.text) << one.code;
  }
}

}  // namespace
}  // namespace velmarind::shell
