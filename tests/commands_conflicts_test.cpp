/*
 * Checks which jobs would find their output name already taken in the output folder. The cases
 * climb from find_conflict for one job, through collect_conflicts for a list, to the command that
 * reads JSON arguments and answers with JSON. Real files, folders and links in a temporary folder
 * play the existing outputs, while sources such as /in/foto.png need not exist, since the name is
 * enough to derive the output's.
 */
#include "commands/conflicts.hpp"
#include "engine/output_names.hpp"
#include "engine/target_format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_arguments.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::commands {
namespace {

// The command as the shell hands it a call: the argument text parsed once.
auto check_conflicts_command(std::string_view arguments) { return commands::check_conflicts_command(testing::json_arguments(arguments)); }

namespace fs = std::filesystem;
using engine::JobSpec;
using testing::TempDir;

JobSpec job(std::string id, fs::path source, std::string target) {
  JobSpec made;
  made.item.id = std::move(id);
  made.item.path = std::move(source);
  made.targetFormat = engine::find_target_format(target);
  return made;
}

TEST(FindConflict, ThePlainOutputNameInTheFolder) {
  TempDir out;
  out.write("foto.jpg", "x");
  out.write("foto.JPEG", "x");
  out.write("foto.tar.jpg", "x");
  out.write(".profile.png", "x");
  out.write("x.webp", "x");
  fs::create_directory(out / "carpeta.jpg");
  fs::create_symlink(out / "falta.jpg", out / "roto.jpg");
  fs::create_symlink(out / "foto.jpg", out / "enlace.jpg");
  // The output name is the source name without its last extension, plus the target's own
  // extension, which for jpeg is "jpg". So /in/foto.tar.gz gives foto.tar.jpg, while .profile has
  // no extension to lose and gives .profile.png. Links are followed, so what counts is whether
  // something stands at their end.
  const struct {
    const char* source;
    const char* target;
    const char* existing;  // none when null
  } cases[] = {
      {"/in/foto.heic", "jpeg", "foto.jpg"},
      {"/in/foto.heic", "png", nullptr},
      {"/in/carpeta.png", "jpeg", "carpeta.jpg"},  // a folder counts
      {"/in/roto.wav", "jpeg", nullptr},  // a link to nothing does not
      {"/in/enlace.png", "jpeg", "enlace.jpg"},
      {"/in/foto.tar.gz", "jpeg", "foto.tar.jpg"},
      {"/in/.profile", "png", ".profile.png"},
      {"/in/x.", "webp", "x.webp"},
      {"", "jpeg", nullptr},  // no file name
      {"/in/..", "jpeg", nullptr},
  };
  for (const auto& c : cases) {
    auto found = find_conflict(out.path(), job("id-1", c.source, c.target));
    if (c.existing == nullptr) {
      EXPECT_FALSE(found.has_value()) << c.source << " to " << c.target;
    } else {
      EXPECT_EQ(found, (ConflictEntry{"id-1", out / c.existing})) << c.source << " to " << c.target;
    }
  }
}

TEST(CollectConflicts, OneEntryPerJobInJobOrderWithoutComparingJobs) {
  TempDir out;
  // Job b has no file name and d has no tema.flac in its way, so neither adds an entry, and the
  // others keep their order.
  const std::vector<JobSpec> jobs = {job("a", "/in/foto.png", "jpeg"), job("b", "", "jpeg"),
                                     job("c", "/otro/foto.heic", "jpeg"), job("d", "/in/tema.mp3", "flac")};
  EXPECT_TRUE(collect_conflicts(jobs, out.path()).empty());  // the same plain name twice is not reported
  out.write("foto.jpg", "x");
  EXPECT_EQ(collect_conflicts(jobs, out.path()),
            (std::vector<ConflictEntry>{{"a", out / "foto.jpg"}, {"c", out / "foto.jpg"}}));
  EXPECT_TRUE(collect_conflicts(jobs, out / "no-existe").empty());
  // An empty folder is no folder: the files where the program runs do not count.
  const auto previous = fs::current_path();
  // The current folder now holds foto.jpg, so a lookup by bare name would find it. The setting
  // belongs to the whole process, so it is put back before the test ends.
  fs::current_path(out.path());
  EXPECT_TRUE(collect_conflicts(jobs, fs::path()).empty());
  fs::current_path(previous);
}

TEST(CollectConflicts, CountsTheSourcesOfTheRunAndLongNamesAsTheRunNamesThem) {
  TempDir out;
  // The folder of the sources as the output folder: their own names are in the way.
  const std::vector<JobSpec> jobs = {job("a", out.write("foto.jpg", "x"), "png"), job("b", out.write("foto.png", "x"), "png"),
                                     job("c", out.write("otra.webp", "x"), "jpeg")};
  // Job a would write foto.png, which is b's source, and b's output name is its own source. Job c
  // needs otra.jpg, which is not there.
  EXPECT_EQ(collect_conflicts(jobs, out.path()),
            (std::vector<ConflictEntry>{{"a", out / "foto.png"}, {"b", out / "foto.png"}}));

  // With ".png" a stem of 250 makes 254 bytes, yet the engine's name is shorter than the stem
  // alone. The expected name is taken from output_file_name, since a conflict check that cut names
  // differently would look for the wrong file.
  const std::string stem(250, 'n');
  const std::string shortened = engine::output_file_name(stem, "png");
  ASSERT_LT(shortened.size(), stem.size());
  out.write(shortened, "x");
  EXPECT_EQ(collect_conflicts({job("d", "/in/" + stem + ".gif", "png")}, out.path()),
            (std::vector<ConflictEntry>{{"d", out / shortened}}));
}

std::string job_json(const std::string& id, const fs::path& source, const std::string& target) {
  return nlohmann::json{{"item",
                         {{"id", id}, {"path", source.string()}, {"name", source.filename().string()}, {"ext", "png"},
                          {"kind", "image"}, {"isVideo", false}, {"sizeBytes", 1}}},
                        {"targetFormat", target},
                        {"preset", "balanced"}}
      .dump();
}

TEST(CheckConflictsCommand, AnswersTheListAsJson) {
  TempDir out;
  out.write("foto.jpg", "x");
  const std::string jobs = "[" + job_json("a1", "/in/foto.png", "jpeg") + "," + job_json("b2", "/in/foto.png", "png") + "]";
  auto reply = check_conflicts_command(R"({"jobs":)" + jobs + R"(,"outputDir":)" +
                                       nlohmann::json(out.path().string()).dump() + "}");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // Compared as text, so the order of the keys counts too. Job b2 would write foto.png, which does
  // not exist, and is left out.
  EXPECT_EQ(*reply, R"([{"itemId":"a1","existingPath":)" + nlohmann::json((out / "foto.jpg").string()).dump() + "}]");
  EXPECT_EQ(check_conflicts_command(R"({"jobs":[],"outputDir":"/no/existe"})").value_or("?"), "[]");
}

TEST(CheckConflictsCommand, ATargetThatIsNoFormatRefusesTheJobs) {
  TempDir out;
  // With foto.JPEG in place, using the target's text as an extension would find a conflict; the
  // unknown name has to be refused instead.
  out.write("foto.JPEG", "x");
  auto reply = check_conflicts_command(R"({"jobs":[)" + job_json("a1", "/in/foto.png", "JPEG") + R"(],"outputDir":)" +
                                       nlohmann::json(out.path().string()).dump() + "}");
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error(), ::testing::HasSubstr("unknown target format `JPEG`"));
}

TEST(CheckConflictsCommand, ReadsJobsBeforeTheFolder) {
  // In the last case both arguments are wrong, a jobs that is no list and a missing outputDir, and
  // the error names jobs: the first failure ends the reading.
  const struct {
    const char* arguments;
    const char* key;
  } cases[] = {
      {R"({"jobs":[]})", "outputDir"},
      {R"({"jobs":[],"outputDir":3})", "outputDir"},
      {R"({"outputDir":"/tmp"})", "jobs"},
      {R"({"jobs":{}})", "jobs"},  // outputDir is not read
  };
  for (const auto& c : cases) {
    auto reply = check_conflicts_command(c.arguments);
    ASSERT_FALSE(reply.has_value()) << c.arguments;
    EXPECT_TRUE(reply.error().starts_with("invalid args `" + std::string(c.key) + "` for command `check_conflicts`: "))
        << reply.error();
  }
}

}  // namespace
}  // namespace velmarind::commands
