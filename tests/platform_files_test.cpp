#include "platform/files.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmarind::platform {
namespace {

using velmarind::testing::read_bytes;
using velmarind::testing::TempDir;

TEST(SystemErrorTest, CarriesKindAndSystemMessage) {
  const struct {
    int code;
    std::string_view kind;
  } cases[] = {{ENOENT, "NotFound"}, {EACCES, "PermissionDenied"}, {EPERM, "PermissionDenied"},
               {EEXIST, "AlreadyExists"}, {ENOTDIR, "NotADirectory"}, {EISDIR, "IsADirectory"},
               {ENOSPC, "StorageFull"}, {EROFS, "ReadOnlyFilesystem"}, {EXDEV, "CrossesDevices"},
               {ENAMETOOLONG, "InvalidFilename"}, {EDOM, "Uncategorized"}};
  for (const auto& c : cases) {
    auto e = SystemError::from_errno(c.code);
    EXPECT_EQ(error_kind_name(e.kind()), c.kind) << c.code;
    EXPECT_EQ(e.form(), SystemError::Form::Os);
  }
  auto e = SystemError::from_errno(ENOENT);
  EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
}

TEST(FilesTest, MetadataFollowsLinksAndReportsErrors) {
  TempDir dir;
  auto file = dir.write("a.bin", "12345");
  std::filesystem::create_symlink(file, dir / "link");
  std::filesystem::create_symlink(dir / "gone", dir / "broken");
  EXPECT_EQ(read_metadata(dir / "link")->size, 5u);
  EXPECT_TRUE(read_metadata(dir.path())->is_directory);
  EXPECT_EQ(read_metadata(dir / "broken").error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(exists_followed(dir / "broken"));
  EXPECT_TRUE(exists_followed(dir.path()));
}

TEST(FilesTest, CopyWriteMoveReplaceAndRemove) {
  TempDir dir;
  auto a = dir.write("a", "first");
  auto b = dir.write("b", "a longer old content");
  ASSERT_TRUE(platform::copy_file(a, b));
  EXPECT_EQ(read_bytes(b).size(), 5u);

  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  ASSERT_TRUE(write_file(b, bytes));
  EXPECT_EQ(read_bytes(b), bytes);

  ASSERT_TRUE(move_file(b, a));
  EXPECT_EQ(read_bytes(a), bytes);
  EXPECT_FALSE(exists_followed(b));

  std::filesystem::create_directory(dir / "folder");
  auto onto_folder = move_file(a, dir / "folder");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().kind(), ErrorKind::IsADirectory);

  EXPECT_EQ(platform::copy_file(dir / "missing", b).error().kind(), ErrorKind::NotFound);
  ASSERT_TRUE(remove_file(a));
  EXPECT_EQ(remove_file(a).error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace velmarind::platform
