#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <map>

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

TEST(FilesTest, AFreshFileNeverWritesThroughWhatWasAtItsName) {
  TempDir dir;
  TempDir elsewhere;
  auto target = elsewhere.write("ajeno.txt", "not yours to change");
  std::filesystem::create_symlink(target, dir / "link");
  dir.write("stale", "left by an earlier job");
  std::filesystem::create_directory(dir / "folder");
  const std::vector<std::uint8_t> bytes = {'n', 'e', 'w'};
  for (const char* name : {"link", "stale", "absent"}) {
    auto file = create_fresh_file(dir / name);
    ASSERT_TRUE(file) << name;
    ASSERT_TRUE(file->write_all(bytes));
    ASSERT_TRUE(file->close());
    EXPECT_FALSE(read_entry_metadata(dir / name)->is_link) << name;
    EXPECT_EQ(read_bytes(dir / name), bytes) << name;
  }
  EXPECT_EQ(read_bytes(target).size(), std::string("not yours to change").size());
  EXPECT_EQ(create_fresh_file(dir / "folder").error().kind(), ErrorKind::AlreadyExists);
  EXPECT_TRUE(read_metadata(dir / "folder")->is_directory);

  // One being written (its writer holds it) is left alone; once let go it is stale.
  auto held = create_fresh_file(dir / "held");
  ASSERT_TRUE(held);
  EXPECT_EQ(create_fresh_file(dir / "held").error().kind(), ErrorKind::ResourceBusy);
  EXPECT_TRUE(held->is_at(dir / "held"));
  ASSERT_TRUE(held->close());
  auto again = create_fresh_file(dir / "held");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_at(dir / "held"));
}

TEST(FilesTest, AMoveWithoutReplacingLeavesBothWhenTheTargetExists) {
  TempDir dir;
  auto from = dir.write("from", "new");
  auto taken = dir.write("taken", "old");
  EXPECT_EQ(move_file_no_replace(from, taken).error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_bytes(taken).size(), 3u);
  EXPECT_EQ(read_bytes(from).size(), 3u);
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(move_file_no_replace(from, dir / "dangling").error().kind(), ErrorKind::AlreadyExists);
  ASSERT_TRUE(move_file_no_replace(from, dir / "free"));
  EXPECT_FALSE(exists_followed(from));
  EXPECT_TRUE(exists_followed(dir / "free"));
}

TEST(FilesTest, AListingNamesEveryEntryAndDescribesLinksWithoutFollowingThem) {
  TempDir dir;
  dir.write("a.txt", "12345");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "sub", dir / "to-sub");
  auto listing = FolderListing::open(dir.path(), false);
  ASSERT_TRUE(listing);
  std::map<std::string, FolderListing::Type> seen;
  while (auto entry = listing->next_entry()) seen[std::string(entry->name)] = entry->type;
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["sub"], FolderListing::Type::Directory);
  EXPECT_EQ(listing->examine("a.txt")->size, 5u);
  EXPECT_TRUE(listing->examine("to-sub")->is_link);
  EXPECT_FALSE(FolderListing::open(dir / "to-sub", false));
  EXPECT_TRUE(FolderListing::open(dir / "to-sub", true));
}

}  // namespace
}  // namespace velmarind::platform
