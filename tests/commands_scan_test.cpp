/*
 * Checks scanning from the entry filter up to the JSON command, mostly against real files in
 * temporary folders. The walk yields candidate files in listing order, the scan parts them into
 * accepted items and rejected names, and the writer turns both lists into JSON. Since the file
 * system chooses the order of a listing, tests either sort both sides or take the walk itself as
 * their reference.
 */
#include "commands/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/classify.hpp"
#include "support/json_arguments.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace velmarind::commands {
namespace {

// The command as the shell hands it a call: the argument text parsed once.
auto scan_paths_command(std::string_view arguments) { return commands::scan_paths_command(testing::json_arguments(arguments)); }

namespace fs = std::filesystem;
using engine::MediaItem;
using engine::MediaKind;
using testing::TempDir;

// Drains the walker one entry at a time and keeps its order. These are files before
// classification, so a text file such as notes.txt still appears here, while hidden and system
// names inside folders are already gone.
std::vector<fs::path> walk(const std::vector<fs::path>& roots) {
  ScanWalk walker(roots);
  std::vector<fs::path> paths;
  while (auto file = walker.next_scan_entry()) paths.push_back(file->path);
  return paths;
}

std::vector<fs::path> sorted(std::vector<fs::path> paths) {
  std::ranges::sort(paths);
  return paths;
}

std::vector<fs::path> item_paths(const ScanResult& result) {
  std::vector<fs::path> paths;
  for (const MediaItem& item : result.items) paths.push_back(item.path);
  return paths;
}

std::vector<std::string> rejected_names(const ScanResult& result) {
  std::vector<std::string> names;
  for (const RejectedItem& rejected : result.rejected) names.push_back(rejected.name);
  return names;
}

// 8-4-4-4-12 lower-case hexadecimal digits, version 4, variant 10.
bool is_uuid_v4(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where variant
  // bits 10 leave 1000 to 1011, that is 8, 9, a or b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// The filter sees only a name, a depth and two flags, so these paths need not exist on disk. Depth
// 0 means the path was given directly: a hidden or system name is then kept, but a folder or a
// link is still dropped. Deeper down, system names are matched whole and without regard to case,
// which is why thumbs.db.bak stays.
TEST(KeepScanEntry, DropsFoldersLinksAndPassedOverNamesInsideFolders) {
  const struct {
    const char* path;
    std::size_t depth;
    bool is_directory;
    bool is_link;
    bool keep;
  } cases[] = {
      {"/d/a.jpg", 1, false, false, true},
      {"/d/sub", 1, true, false, false},
      {"/d/.cache", 1, true, false, false},  // dropped as an entry, though it is entered
      {"/d", 0, true, false, false},
      {"/d/musica.mp3", 2, false, true, false},
      {"/link", 0, false, true, false},
      {"/d/.hidden.png", 1, false, false, false},
      {"/d/desktop.ini", 1, false, false, false},
      {"/d/Desktop.INI", 3, false, false, false},
      {"/d/THUMBS.DB", 1, false, false, false},
      {"/d/thumbs.db.bak", 1, false, false, true},
      {"/d/desktop.ini.png", 1, false, false, true},
      {"desktop.ini", 0, false, false, true},  // given directly: whatever its name
      {".profile.jpg", 0, false, false, true},
      {"/d/DES\u212ATOP.INI", 1, false, false, false},  // the Kelvin sign lower-cases to "k"
      {"/d/th\u00DCmbs.db", 1, false, false, true},
      {"/d/\xFF.png", 1, false, false, true},  // an invalid first byte is no dot
  };
  for (const auto& c : cases) {
    const std::string name = fs::path(c.path).filename().string();
    EXPECT_EQ(keep_scan_entry({name, c.depth, c.is_directory, c.is_link}), c.keep) << c.path << " depth " << c.depth;
  }
}

// Of the nine files written, the walk yields four: five fall to a leading dot or a system name. A
// dot on a folder does not stop the walk, so .cache/photo.png is found while .cache/.x.png is not.
TEST(RunScan, WalksFoldersAndPassesOverHiddenAndSystemFiles) {
  TempDir dir;
  dir.write("a.jpg", "jpeg bytes");
  dir.write("sub/b.mp3", "");
  dir.write(".hidden.png", "x");
  dir.write(".cache/photo.png", "12345");
  dir.write(".cache/.x.png", "x");
  dir.write("desktop.ini", "[x]");
  dir.write("Thumbs.db", "x");
  dir.write("sub/THUMBS.DB", "x");
  dir.write("sub/deeper/notes.txt", "x");
  fs::create_directory(dir / "empty");

  const ScanResult result = run_scan({dir.path()});
  EXPECT_EQ(sorted(item_paths(result)), sorted({dir / ".cache/photo.png", dir / "a.jpg", dir / "sub/b.mp3"}));
  EXPECT_EQ(result.rejected, (std::vector<RejectedItem>{{"notes.txt", std::string(NOT_MEDIA_REASON)}}));
  // In walk order, with the walk's paths and the listing's sizes.
  auto order = walk({dir.path()});
  ASSERT_EQ(order.size(), 4u);
  order.erase(std::ranges::find(order, dir / "sub/deeper/notes.txt"));
  EXPECT_EQ(item_paths(result), order);
  std::map<std::string, MediaItem> by_name;
  for (const MediaItem& item : result.items) by_name[item.name] = item;
  EXPECT_EQ(by_name["photo.png"].sizeBytes, 5u);
  EXPECT_EQ(by_name["photo.png"].ext, "png");
  EXPECT_EQ(by_name["photo.png"].kind, MediaKind::Image);
  EXPECT_EQ(by_name["b.mp3"].sizeBytes, 0u);  // empty, but its extension decides
  EXPECT_EQ(by_name["b.mp3"].kind, MediaKind::Audio);
  EXPECT_FALSE(by_name["b.mp3"].isVideo);
}

// Only the name rule is lifted for direct paths, not the media check: desktop.ini is examined and
// rejected, .profile.jpg accepted. A path that does not exist and an empty path leave no trace in
// either list, and no roots at all give an empty result.
TEST(RunScan, PathsGivenDirectlyAreExaminedWhateverTheirName) {
  TempDir dir;
  const fs::path ini = dir.write("desktop.ini", "[x]");
  const fs::path profile = dir.write(".profile.jpg", "abc");
  const ScanResult result = run_scan({ini, dir / "no-existe.png", profile, fs::path()});
  EXPECT_EQ(item_paths(result), std::vector<fs::path>{profile});
  EXPECT_EQ(result.items.at(0).name, ".profile.jpg");
  EXPECT_EQ(result.items.at(0).sizeBytes, 3u);
  EXPECT_EQ(result.rejected, (std::vector<RejectedItem>{{"desktop.ini", std::string(NOT_MEDIA_REASON)}}));
  EXPECT_EQ(run_scan({}), ScanResult{});
}

// A link to a folder is followed when it is itself a root. A link to a file, or one leading
// nowhere, is passed over even as a root, and a link met inside a folder is neither entered nor
// listed as rejected.
TEST(RunScan, LinksAreFollowedOnlyWhenGivenAndLeadingToAFolder) {
  TempDir dir;
  dir.write("music/song.mp3", "x");
  dir.write("music/cover.png", "x");
  const fs::path inside = dir / "inside";
  fs::create_directory(inside);
  fs::create_directory_symlink(dir / "music", inside / "to-folder");
  fs::create_symlink(dir / "music/song.mp3", inside / "to-song.mp3");
  fs::create_symlink(dir / "nowhere.mp3", inside / "dangling.mp3");
  dir.write("inside/real.wav", "x");
  fs::create_directory_symlink(dir / "music", dir / "given-folder");
  fs::create_symlink(dir / "music/song.mp3", dir / "given-song.mp3");
  fs::create_symlink(dir / "nowhere", dir / "given-dangling");

  const ScanResult linked = run_scan({dir / "given-folder"});
  // The found paths run through the link as given, not through the folder it points to.
  EXPECT_EQ(sorted(item_paths(linked)), sorted({dir / "given-folder/song.mp3", dir / "given-folder/cover.png"}));
  EXPECT_EQ(run_scan({dir / "given-song.mp3", dir / "given-dangling"}), ScanResult{});
  const ScanResult folder = run_scan({inside});
  EXPECT_EQ(item_paths(folder), std::vector<fs::path>{inside / "real.wav"});
  EXPECT_TRUE(folder.rejected.empty());
}

TEST(RunScan, NothingIsDeduplicatedAndEveryItemHasItsOwnId) {
  TempDir dir;
  dir.write("a.png", "x");
  dir.write("b.flac", "x");
  dir.write("c.mkv", "x");
  const ScanResult result = run_scan({dir.path(), dir.path(), dir / "a.png"});
  // Two full walks of three files and one direct path: 3 + 3 + 1 = 7, with a.png among them three
  // times.
  ASSERT_EQ(result.items.size(), 7u);
  std::set<std::string> ids;
  for (const MediaItem& item : result.items) {
    EXPECT_TRUE(is_uuid_v4(item.id)) << item.id;
    ids.insert(item.id);
  }
  EXPECT_EQ(ids.size(), 7u);
  const auto once = walk({dir.path()});
  // Roots are worked through in the order given, so the expected list is one walk twice over and
  // then the direct path.
  std::vector<fs::path> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  expected.push_back(dir / "a.png");
  EXPECT_EQ(item_paths(result), expected);
  EXPECT_TRUE(result.items.back().isVideo == false && result.items.back().kind == MediaKind::Image);
}

TEST(RunScan, ManyFilesComeBackInWalkOrderAlsoFromTwoScansAtOnce) {
  TempDir dir;
  const char* extensions[] = {"jpg", "mp3", "txt", "mkv", "cr2", "zip"};
  for (int folder = 0; folder < 4; ++folder) {
    for (int i = 0; i < 700; ++i) {
      // Adding the folder number shifts the cycle of extensions, so folders begin differently:
      // f0/n0 is a jpg, f1/n0 an mp3. The files can be empty because the extension decides.
      dir.write("f" + std::to_string(folder) + "/n" + std::to_string(i) + "." + extensions[(i + folder) % 6], "");
    }
  }
  const auto order = walk({dir.path()});
  ASSERT_EQ(order.size(), 2800u);
  std::vector<fs::path> accepted;
  std::vector<std::string> refused;
  for (const fs::path& path : order) {
    const std::string ext = path.extension().string();
    if (ext == ".txt" || ext == ".zip") {
      refused.push_back(path.filename().string());
    } else {
      accepted.push_back(path);
    }
  }

  ScanResult first;
  ScanResult second;
  std::thread other([&] { second = run_scan({dir.path()}); });
  first = run_scan({dir.path()});
  other.join();
  for (const ScanResult* result : {&first, &second}) {
    EXPECT_EQ(item_paths(*result), accepted);
    EXPECT_EQ(rejected_names(*result), refused);
  }
}

// Folders are listed many at a time; the order stays the one-by-one walk's:
// the listing order of each folder, a subfolder's files before its parent's
// next entry (what the library's recursive walker gives too).
TEST(ScanWalk, FoldersListedTogetherKeepTheDepthFirstListingOrder) {
  TempDir dir;
  for (int a = 0; a < 12; ++a) {
    const std::string top = "t" + std::to_string(a);
    dir.write(top + "/x" + std::to_string(a) + ".png", "x");
    for (int b = 0; b < 5; ++b) {
      const std::string middle = top + "/m" + std::to_string(b);
      for (int c = 0; c < 7; ++c) dir.write(middle + "/f" + std::to_string(c) + ".mp3", "x");
      dir.write(middle + "/deep/er/z.jpg", "x");
      dir.write(top + "/after" + std::to_string(b) + ".jpg", "x");
    }
  }
  dir.write("loose.txt", "x");
  // The library's iterator does not skip hidden or system names; it can serve as the reference
  // because this tree has none. Neither side is sorted, so the listing order itself is compared.
  std::vector<fs::path> expected;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) expected.push_back(entry.path());
  }
  expected.push_back(dir / "t3/m1/f2.mp3");  // a file given directly after the folder
  ASSERT_EQ(walk({dir.path(), dir / "t3/m1/f2.mp3"}), expected);
}

// The reply is written straight from the walk's compact lists; it says what
// the records say.
TEST(ScanAnswer, TheRepliesTextIsTheRecordsText) {
  // The names are chosen for the writer: quotes to escape, multi-byte letters and a byte that is
  // not UTF-8. That last one is on a .txt file, since an accepted path of that kind makes the
  // answer fail.
  TempDir dir;
  dir.write("a/foto.JPG", "abc");
  dir.write("a/leeme.txt", "x");
  dir.write("b/canci\xC3\xB3n \"1\".flac", "xy");
  dir.write("b/vac\xC3\xADo.xyz", "");
  dir.write("mal\xFF.txt", "x");
  auto pool = WorkerPool::create(3);
  ASSERT_TRUE(pool.has_value());
  const ScanAnswer answer = scan_answer(engine::ToolSearch::system(), {dir.path(), dir / "a/foto.JPG"}, **pool);
  const ScanResult records = scan_result(answer);
  // foto.JPG counts twice, under the folder and again as a direct path, and with the flac makes
  // three items. The direct path is the last root, so index 2 is fixed whatever order the folder
  // is listed in.
  ASSERT_EQ(records.items.size(), 3u);
  ASSERT_EQ(records.rejected.size(), 3u);
  EXPECT_EQ(records.items[2].name, "foto.JPG");
  EXPECT_EQ(write_scan_answer(answer, **pool).value(), write_scan_result(records).value());
}

// Large answers are written in blocks side by side; joined, they are the one text.
TEST(ScanAnswer, ALargeReplyWrittenInBlocksIsTheRecordsText) {
  TempDir dir;
  for (int i = 0; i < 9000; ++i) {
    // Runs of accepted and of rejected files, so blocks start with either or hold only one.
    const char* ext = (i / 700) % 3 == 2 ? "txt" : "png";
    dir.write("carpeta" + std::to_string(i / 1000) + "/canci\xC3\xB3n \"" + std::to_string(i) + "\"." + ext, "x");
  }
  auto pool = WorkerPool::create(4);
  ASSERT_TRUE(pool.has_value());
  const ScanAnswer answer = scan_answer(engine::ToolSearch::system(), {dir.path()}, **pool);
  const ScanResult records = scan_result(answer);
  ASSERT_EQ(records.items.size() + records.rejected.size(), 9000u);
  // The i / 700 rule makes four full runs of txt (1400 to 2099, 3500 to 4199, 5600 to 6299, 7700
  // to 8399), 2800 files in all, which leaves 6200 items.
  ASSERT_GT(records.rejected.size(), 2000u);
  EXPECT_EQ(write_scan_answer(answer, **pool).value(), write_scan_result(records).value());
}

TEST(ScanWalk, AnUnreadableSubfolderIsPassedOver) {
  TempDir dir;
  dir.write("a.png", "x");
  dir.write("locked/secret.png", "x");
  dir.write("open/b.mp3", "x");
  const auto readable = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  // A walk by someone other than the owner needs the bits for others on the root and on open;
  // locked gets the owner's bits alone and cannot be listed.
  fs::permissions(dir.path(), readable);
  fs::permissions(dir / "open", readable);
  fs::permissions(dir / "locked", fs::perms::owner_all);
  std::string skip_reason;
  auto seen = testing::run_unprivileged(
      [&] {
        std::string text;
        for (const fs::path& path : sorted(walk({dir.path()}))) text += path.string() + "\n";
        return text;
      },
      skip_reason);
  if (!seen) GTEST_SKIP() << skip_reason;
  EXPECT_EQ(*seen, (dir / "a.png").string() + "\n" + (dir / "open/b.mp3").string() + "\n");
}

TEST(ScanPathsCommand, AnswersTheScanAsJson) {
  TempDir dir;
  dir.write("foto.JPG", "abc");
  dir.write("leeme.txt", "x");
  auto reply = scan_paths_command(nlohmann::json{{"paths", {dir.path().string()}}}.dump());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto answer = nlohmann::json::parse(*reply);
  ASSERT_EQ(answer["items"].size(), 1u);
  const auto& item = answer["items"][0];
  EXPECT_EQ(item["path"], (dir / "foto.JPG").string());
  EXPECT_EQ(item["name"], "foto.JPG");
  EXPECT_EQ(item["ext"], "jpg");
  EXPECT_EQ(item["kind"], "image");
  EXPECT_EQ(item["isVideo"], false);
  EXPECT_EQ(item["sizeBytes"], 3);
  EXPECT_EQ(answer["rejected"], nlohmann::json::parse(R"([{"name":"leeme.txt","reason":"No es imagen, audio ni video"}])"));
  // The reply is compared as text, so key order and the absence of spaces count.
  EXPECT_EQ(scan_paths_command(R"({"paths":[]})").value_or(""), R"({"items":[],"rejected":[]})");
}

// The texts lack the key, give a string for the array, put a number in it, or are no object at
// all. Only the start of the message is fixed.
TEST(ScanPathsCommand, ArgumentErrorsWalkNothing) {
  for (const char* arguments : {"{}", R"({"paths":"/tmp"})", R"({"paths":[1]})", "[]"}) {
    auto reply = scan_paths_command(arguments);
    ASSERT_FALSE(reply.has_value()) << arguments;
    EXPECT_TRUE(reply.error().starts_with("invalid args `paths` for command `scan_paths`: ")) << reply.error();
  }
}

// Items carry their path, a rejected entry only its name. A name can be shown with U+FFFD in place
// of the bad byte, but in an item's path the same byte fails the answer, and bien.png is lost with
// it.
TEST(ScanPathsCommand, AnAcceptedPathThatIsNotUnicodeFailsTheWholeAnswer) {
  TempDir dir;
  dir.write("bien.png", "x");
  dir.write("mal\xFF.txt", "x");
  const std::string arguments = nlohmann::json{{"paths", {dir.path().string()}}}.dump();
  auto reply = scan_paths_command(arguments);
  ASSERT_TRUE(reply.has_value()) << reply.error();  // a rejected one is named with U+FFFD
  EXPECT_NE(reply->find("mal\xEF\xBF\xBD.txt"), std::string::npos);

  dir.write("mal\xFF.png", "x");
  reply = scan_paths_command(arguments);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "la ruta " + (dir / "mal\xEF\xBF\xBD.png").string() + " contiene caracteres no válidos");
}

}  // namespace
}  // namespace velmarind::commands
