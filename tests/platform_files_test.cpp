/*
 * Runs the file layer against real links, folders and FIFOs made in temporary directories, and
 * then looks at the disk again to see what was and was not touched. Calls hand back either a value
 * or a SystemError, so the tests assert success before using a value and compare failures by
 * ErrorKind. Steps inside a test build on each other: a file moved, closed or unmarked in one step
 * is the starting state of the next, so their order matters.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <map>

#include "support/temp_dir.hpp"

namespace velmarind::platform {
namespace {

using velmarind::testing::read_bytes;
using velmarind::testing::TempDir;

TEST(SystemErrorTest, CarriesKindAndSystemMessage) {
  const struct {
    // EACCES and EPERM share one kind, while EDOM stands for codes without a kind of their own and
    // must fall to Uncategorized.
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
  // Size 5 is that of "12345", so the link was followed; the link's own size would be the length
  // of the path it stores.
  EXPECT_EQ(read_metadata(dir / "link")->size, 5u);
  EXPECT_TRUE(read_metadata(dir.path())->is_directory);
  // The link itself exists, but following it ends at a missing name, so it counts as NotFound and
  // as not existing.
  EXPECT_EQ(read_metadata(dir / "broken").error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(exists_followed(dir / "broken"));
  EXPECT_TRUE(exists_followed(dir.path()));
}

TEST(FilesTest, CopyWriteMoveReplaceAndRemove) {
  TempDir dir;
  auto a = dir.write("a", "first");
  auto b = dir.write("b", "a longer old content");
  // Qualified because an unqualified call with std::filesystem::path arguments would also find
  // std::filesystem::copy_file through argument-dependent lookup.
  ASSERT_TRUE(platform::copy_file(a, b));
  // The old content was 20 bytes and the new one is 5, so a copy that overwrote without truncating
  // would still leave 20 here.
  EXPECT_EQ(read_bytes(b).size(), 5u);

  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  ASSERT_TRUE(write_file(b, bytes));
  EXPECT_EQ(read_bytes(b), bytes);

  ASSERT_TRUE(move_file(b, a));
  EXPECT_EQ(read_bytes(a), bytes);
  EXPECT_FALSE(exists_followed(b));

  std::filesystem::create_directory(dir / "folder");
  // A file cannot replace a folder. The failed move must leave the source in place, since the
  // removal below still needs it.
  auto onto_folder = move_file(a, dir / "folder");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().kind(), ErrorKind::IsADirectory);

  EXPECT_EQ(platform::copy_file(dir / "missing", b).error().kind(), ErrorKind::NotFound);
  ASSERT_TRUE(remove_file(a));
  EXPECT_EQ(remove_file(a).error().kind(), ErrorKind::NotFound);
}

TEST(FilesTest, AFreshFileTouchesNothingAtItsNameButItsOwnKindLetGo) {
  TempDir dir;
  TempDir elsewhere;
  auto target = elsewhere.write("ajeno.txt", "not yours to change");
  std::filesystem::create_symlink(target, dir / "link");
  dir.write("unmarked", "somebody's file");
  std::filesystem::create_directory(dir / "folder");
  // Nobody ever writes to this FIFO, so an implementation that opened it in blocking mode to look
  // at it would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  for (const char* name : {"link", "unmarked", "folder", "fifo"}) {
    EXPECT_EQ(folder->create_fresh_file(name, "test.mark").error().kind(), ErrorKind::AlreadyExists) << name;
  }
  // The size is read from the link's target in the other folder, which shows that the refusal
  // neither followed the link nor truncated what it points to.
  EXPECT_EQ(read_bytes(target).size(), std::string("not yours to change").size());
  EXPECT_EQ(read_bytes(dir / "unmarked").size(), std::string("somebody's file").size());
  EXPECT_TRUE(read_entry_metadata(dir / "link")->is_link);

  // One being written (its writer holds it) is left alone; once let go
  // unfinished, marked, it is cleared and made anew.
  auto held = folder->create_fresh_file("held", "test.mark");
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->has_mark("test.mark"));
  ASSERT_TRUE(held->write_all(std::vector<std::uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(folder->create_fresh_file("held", "test.mark").error().kind(), ErrorKind::ResourceBusy);
  // A different mark gives AlreadyExists even while the file is held; ResourceBusy is the answer
  // only when the mark matches.
  EXPECT_EQ(folder->create_fresh_file("held", "other.mark").error().kind(), ErrorKind::AlreadyExists);
  ASSERT_TRUE(held->close());
  EXPECT_EQ(folder->create_fresh_file("held", "other.mark").error().kind(), ErrorKind::AlreadyExists);
  auto again = folder->create_fresh_file("held", "test.mark");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_at(dir / "held"));
  // The three bytes of "old" are gone, so the name was made anew and not reopened with its
  // leftovers.
  EXPECT_EQ(read_bytes(dir / "held").size(), 0u);

  // Unmarked once finished: from then on nobody's to clear.
  ASSERT_TRUE(again->remove_mark("test.mark"));
  // Closed first, so that the refusal below comes from the missing mark and not from a writer
  // still holding the file.
  ASSERT_TRUE(again->close());
  EXPECT_EQ(folder->create_fresh_file("held", "test.mark").error().kind(), ErrorKind::AlreadyExists);
}

TEST(FilesTest, AMoveWithoutReplacingLeavesBothWhenTheTargetExists) {
  TempDir dir;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  auto from = dir.write("from", "new");
  auto taken = dir.write("taken", "old");
  EXPECT_EQ(folder->move_entry("from", "taken", false).error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_bytes(taken).size(), 3u);
  EXPECT_EQ(read_bytes(from).size(), 3u);
  // A dangling link still occupies its name. A check that follows links would call the name free
  // and let the move overwrite it.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(folder->move_entry("from", "dangling", false).error().kind(), ErrorKind::AlreadyExists);
  ASSERT_TRUE(folder->move_entry("from", "free", false));
  EXPECT_FALSE(exists_followed(from));
  EXPECT_TRUE(exists_followed(dir / "free"));
  // The third argument allows replacing. The source is now "free", because the previous move
  // already renamed "from".
  ASSERT_TRUE(folder->move_entry("free", "taken", true));
  EXPECT_EQ(read_bytes(taken), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}

TEST(FilesTest, AFolderHeldOpenIsWorkedInAfterItsPathMoved) {
  TempDir dir;
  std::filesystem::create_directory(dir / "salida");
  auto folder = Folder::open(dir / "salida");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(folder->check_still_at(dir / "salida"));
  std::filesystem::rename(dir / "salida", dir / "movida");
  EXPECT_EQ(folder->check_still_at(dir / "salida").error().kind(), ErrorKind::NotFound);
  std::filesystem::create_directory(dir / "salida");  // another folder at the old path
  // The path exists again but leads to a different folder, so comparing paths would not be enough;
  // the folder's identity has to match.
  EXPECT_EQ(folder->check_still_at(dir / "salida").error().kind(), ErrorKind::NotFound);
  auto made = folder->create_fresh_file("a", "test.mark");
  ASSERT_TRUE(made);
  EXPECT_TRUE(exists_followed(dir / "movida/a"));
  // The entry path leads to the file although the folder was renamed, so it cannot be built from
  // the path given to open.
  EXPECT_TRUE(exists_followed(folder->entry_path("a")));
  folder->remove_if_is("a", *made->metadata());
  EXPECT_TRUE(velmarind::testing::list_names(dir / "movida").empty());
}

TEST(FilesTest, ASourceIsOpenedOnceWithoutWaitingAndOnlyWhenItIsARegularFile) {
  TempDir dir;
  auto file = dir.write("a.png", "12345");
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  std::filesystem::create_symlink(file, dir / "link.png");
  std::filesystem::create_directory(dir / "folder.png");
  EXPECT_EQ(open_source_file(dir / "fifo.png").error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(open_source_file(dir / "link.png").error().kind(), ErrorKind::FilesystemLoop);
  EXPECT_EQ(open_source_file(dir / "folder.png").error().kind(), ErrorKind::IsADirectory);
  EXPECT_EQ(open_source_file(dir / "absent.png").error().kind(), ErrorKind::NotFound);
  auto source = open_source_file(file);
  ASSERT_TRUE(source);
  // The process tests hand a file to a child as descriptor 3, so a source must sit above that
  // number.
  EXPECT_GT(source->descriptor(), 3);
  // Swapped for a FIFO: the open file is still the one that was opened.
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // The removed file lives on through its open descriptor, giving 5 bytes; reading by name would
  // now reach the FIFO.
  EXPECT_EQ(read_file(descriptor_path(source->descriptor()))->size(), 5u);
  std::array<std::uint8_t, 3> head{};
  // Offset 1 in "12345" skips the '1', so three bytes give "234".
  ASSERT_EQ(source->read_up_to_at(1, head), 3u);
  EXPECT_EQ(head, (std::array<std::uint8_t, 3>{'2', '3', '4'}));
  EXPECT_EQ(descriptor_of_path(descriptor_path(source->descriptor())), source->descriptor());
  for (const char* other : {"/proc/self/fd/", "/proc/self/fd/x", "/proc/self/fd/3/a", "/dev/fd/3", "3"}) {
    EXPECT_FALSE(descriptor_of_path(other)) << other;
  }
}

TEST(FilesTest, AListingNamesEveryEntryAndDescribesLinksWithoutFollowingThem) {
  TempDir dir;
  dir.write("a.txt", "12345");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "sub", dir / "to-sub");
  auto listing = FolderListing::open(dir.path(), false);
  ASSERT_TRUE(listing);
  // Collecting into a map makes the listing order irrelevant, and exactly three names means that
  // "." and ".." are not reported.
  std::map<std::string, FolderListing::Type> seen;
  while (auto entry = listing->next_entry()) seen[std::string(entry->name)] = entry->type;
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["sub"], FolderListing::Type::Directory);
  EXPECT_EQ(listing->examine("a.txt")->size, 5u);
  EXPECT_TRUE(listing->examine("to-sub")->is_link);
  // The flag decides whether a link at the opened path itself may be followed: refused with false,
  // listed as its target with true.
  EXPECT_FALSE(FolderListing::open(dir / "to-sub", false));
  EXPECT_TRUE(FolderListing::open(dir / "to-sub", true));
}

}  // namespace
}  // namespace velmarind::platform
