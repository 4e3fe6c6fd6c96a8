#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "commands/folder_check.hpp"
#include "platform/folders.hpp"
#include "support/temp_dir.hpp"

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
  for (auto target : {file / "sub", file / "sub" / "deeper"}) {
    auto checked = check_output_folder(target);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "Hay un archivo donde tendría que ir la carpeta " + target.string() +
                                   ". Elegí otra carpeta de destino.");
  }
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"archivo"});
}

TEST(FolderCheck, AnEmptyPathIsTheCurrentFolder) {
  TempDir dir;
  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  auto checked = check_output_folder(fs::path());
  fs::current_path(previous);
  EXPECT_TRUE(checked.has_value());
  EXPECT_TRUE(list_names(dir.path()).empty());
}

// Runs the check as a user without the right to write there: in-process when
// not root, in a child that drops to "nobody" when root.
std::optional<std::string> check_as_unprivileged(const fs::path& folder, std::string& skip_reason) {
  if (::geteuid() != 0) {
    auto checked = check_output_folder(folder);
    return checked ? std::string("passed") : checked.error();
  }
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) {
    skip_reason = "running as root and there is no user \"nobody\" to drop to";
    return std::nullopt;
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    skip_reason = "no pipe";
    return std::nullopt;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string text = "cannot drop privileges";
    if (::setgid(gid) == 0 && ::setuid(uid) == 0) {
      auto checked = check_output_folder(folder);
      text = checked ? std::string("passed") : checked.error();
    }
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(FolderCheck, AReadOnlyFolderIsRefusedForPermission) {
  TempDir dir;
  auto folder = dir / "solo-lectura";
  fs::create_directory(folder);
  // The way down must be open to the other user; only the folder refuses writing.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  std::string skip_reason;
  auto result = check_as_unprivileged(folder, skip_reason);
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

TEST(FolderCheckMessage, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(folder_check_message(fs::path("/datos/ca\xFF"), SystemError::from_errno(ENOENT)),
            "No se encontró /datos/ca\xEF\xBF\xBD. Conectá el disco o elegí otra carpeta de destino.");
}

TEST(CreateFolderWithParents, ARootIsNeverCreatedAndAnExistingOneIsNoError) {
  EXPECT_TRUE(platform::create_folder_with_parents("/").has_value());
  TempDir dir;
  EXPECT_TRUE(platform::create_folder_with_parents(dir.path()).has_value());
  EXPECT_TRUE(platform::create_folder_with_parents(dir / "x" / "y" / "").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
}

}  // namespace
}  // namespace velmarind::commands
