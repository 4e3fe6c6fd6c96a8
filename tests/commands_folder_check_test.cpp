/*
 * Runs the output folder check on real temporary folders, then pins the reply chosen for each
 * system error and the creation of missing parents. Success is judged by the returned value and
 * also by listing the folder afterwards, because the check must leave no files of its own behind.
 * The replies are compared whole, so their wording and the path they name are part of what is
 * fixed. Two tests alter wider state, the current folder and the permissions, and depend on the
 * order of their steps.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "commands/folder_check.hpp"
#include "platform/folders.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace velmarind::commands {
namespace {

namespace fs = std::filesystem;
using platform::ErrorKind;
using platform::SystemError;
using testing::TempDir;
using testing::list_names;

TEST(FolderCheck, AFileAtThePathIsRefusedAndLeftAlone) {
  TempDir dir;
  auto file = dir.write("salida", "contenido");
  auto checked = check_output_folder(file);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), file.string() + " es un archivo, no una carpeta. Elegí otra carpeta de destino.");
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"salida"});
}

// Three levels are missing at once, so creating the last one alone would fail. The empty listing
// means that anything written to try out the folder is gone when the call returns.
TEST(FolderCheck, AMissingChainOfFoldersIsCreatedAndNoProbeStays) {
  TempDir dir;
  auto target = dir / "a" / "b" / "c";
  ASSERT_TRUE(check_output_folder(target).has_value());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(list_names(target).empty());
}

TEST(FolderCheck, AnExistingFolderKeepsItsContentAndGetsNoProbe) {
  TempDir dir;
  dir.write("out/foto.png", "x");
  ASSERT_TRUE(check_output_folder(dir / "out").has_value());
  EXPECT_EQ(list_names(dir / "out"), std::vector<std::string>{"foto.png"});
}

TEST(FolderCheck, AFileAmongTheParentsIsAFileInTheWay) {
  TempDir dir;
  auto file = dir.write("archivo", "x");
  // The file is the direct parent in the first target and two levels up in the second. Both
  // replies name the requested target, not the file that blocks it.
  for (auto target : {file / "sub", file / "sub" / "deeper"}) {
    auto checked = check_output_folder(target);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "Hay un archivo donde tendría que ir la carpeta " + target.string() +
                                   ". Elegí otra carpeta de destino.");
  }
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"archivo"});
}

TEST(FolderCheck, AnEmptyPathIsRefusedAndTheCurrentFolderIsNotTouched) {
  TempDir dir;
  const auto previous = fs::current_path();
  // The current folder belongs to the whole process. Moving into an empty one makes an empty path
  // treated as "here" visible in the listing. It is restored before the first ASSERT, since a
  // failing ASSERT leaves the test and later tests would then run from the temporary folder.
  fs::current_path(dir.path());
  auto checked = check_output_folder(fs::path());
  fs::current_path(previous);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "Falta la carpeta de destino. Elegí una carpeta de destino.");
  EXPECT_TRUE(list_names(dir.path()).empty());
}

TEST(FolderCheck, AReadOnlyFolderIsRefusedForPermission) {
  TempDir dir;
  auto folder = dir / "solo-lectura";
  fs::create_directory(folder);
  // The way down must be open to the other user; only the folder refuses writing.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // The call replaces the whole mode, so the owner loses write access as well, and the refusal
  // does not depend on which of the two users runs the check.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  std::string skip_reason;
  // A superuser can write despite the mode bits, so the check has to run as another user. The
  // lambda folds both outcomes into one string, and an empty result means the switch was not
  // possible. GTEST_SKIP then leaves the test, so the result is not dereferenced.
  auto result = testing::run_unprivileged(
      [&] {
        auto checked = check_output_folder(folder);
        return checked ? std::string("passed") : checked.error();
      },
      skip_reason);
  if (!result) GTEST_SKIP() << skip_reason;
  EXPECT_EQ(*result, "No hay permiso para escribir en " + folder.string() + ". Elegí otra carpeta de destino.");
  EXPECT_TRUE(list_names(folder).empty());
}

TEST(FolderCheckMessage, EachKindHasItsReply) {
  const fs::path folder = "/datos/salida";
  struct Case {
    SystemError error;
    std::string reply;
  };
  // Several codes share a reply: EACCES with EPERM, and EEXIST with ENOTDIR. ENOSPC and an error
  // built from the StorageFull kind alone must agree, so the choice cannot rest on the errno
  // number only. EROFS has no reply of its own and gets the general one, which carries the
  // system's text and its number 30.
  const Case cases[] = {
      {SystemError::from_errno(ENOENT), "No se encontró /datos/salida. Conectá el disco o elegí otra carpeta de destino."},
      {SystemError::from_errno(EACCES), "No hay permiso para escribir en /datos/salida. Elegí otra carpeta de destino."},
      {SystemError::from_errno(EPERM), "No hay permiso para escribir en /datos/salida. Elegí otra carpeta de destino."},
      {SystemError::from_errno(EEXIST),
       "Hay un archivo donde tendría que ir la carpeta /datos/salida. Elegí otra carpeta de destino."},
      {SystemError::from_errno(ENOTDIR),
       "Hay un archivo donde tendría que ir la carpeta /datos/salida. Elegí otra carpeta de destino."},
      {SystemError::from_errno(ENOSPC),
       "No queda espacio en /datos/salida. Liberá espacio o elegí otra carpeta de destino."},
      {SystemError::from_errno(EROFS),
       "No se pudo usar la carpeta /datos/salida (Read-only file system (os error 30)). Elegí otra carpeta de destino."},
      {SystemError::of_kind(ErrorKind::StorageFull),
       "No queda espacio en /datos/salida. Liberá espacio o elegí otra carpeta de destino."},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_check_message(folder, c.error), c.reply);
}

// The byte 0xFF cannot occur in UTF-8. It comes out as the three bytes of U+FFFD, so the message
// stays readable text and the reply for ENOENT is still chosen.
TEST(FolderCheckMessage, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(folder_check_message(fs::path("/datos/ca\xFF"), SystemError::from_errno(ENOENT)),
            "No se encontró /datos/ca\xEF\xBF\xBD. Conectá el disco o elegí otra carpeta de destino.");
}

TEST(CreateFolderWithParents, ARootIsNeverCreatedAndAnExistingOneIsNoError) {
  EXPECT_TRUE(platform::create_folder_with_parents("/").has_value());
  TempDir dir;
  EXPECT_TRUE(platform::create_folder_with_parents(dir.path()).has_value());
  // The empty last component adds a trailing separator, so the path ends in "y/" and its file name
  // is empty. The folder y must still be made, together with its missing parent x.
  EXPECT_TRUE(platform::create_folder_with_parents(dir / "x" / "y" / "").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
}

}  // namespace
}  // namespace velmarind::commands
