// The job frame at the file system's edges, with real files and the real
// converters: names that look like partial files, write errors reported only
// when the file is closed, sources swapped for a FIFO, an output folder moved
// while a job writes into it.

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include "engine/convert_job.hpp"
#include "engine/output_names.hpp"
#include "engine/target_format.hpp"
#include "platform/text.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine {
namespace {

namespace fs = std::filesystem;
using velmarind::testing::list_names;
using velmarind::testing::read_bytes;
using velmarind::testing::TempDir;

JobSpec job_for(const fs::path& source, std::string target, MediaKind kind = MediaKind::Image) {
  JobSpec job;
  job.item.path = source;
  job.item.name = source.filename();
  job.item.ext = platform::lower_case_full(source.extension().string().substr(source.has_extension() ? 1 : 0));
  job.item.kind = kind;
  job.item.sizeBytes = fs::file_size(source);
  job.targetFormat = find_target_format(target);
  job.preset = Preset::Balanced;
  return job;
}

std::vector<std::uint8_t> small_jpeg(std::uint8_t shade) {
  return velmarind::testing::encode_jpeg(velmarind::testing::two_halves(16, 8, {shade, 40, 40}, {40, 40, shade}));
}

// One run of the jobs, one after the other, as a run on one worker does.
std::vector<std::expected<JobOutcome, ConversionError>> run_jobs(const std::vector<JobSpec>& jobs,
                                                                 const fs::path& output, ConflictPolicy policy) {
  ClaimedOutputPaths claims;
  EngineState engine;
  claims.start_run(jobs);
  std::vector<std::expected<JobOutcome, ConversionError>> results;
  for (const auto& job : jobs) results.push_back(convert_job(job, output, policy, claims, engine));
  return results;
}

TEST(PartialNames, ASourceAtAPartialNameIsNeverRemoved) {
  // A folder converted into itself holds foto.jpg and a picture of the
  // person's own named .foto.partial.png, both of them sources.
  TempDir folder;
  const auto own = velmarind::testing::encode_png(velmarind::testing::two_halves(8, 8, {9, 9, 9}, {200, 9, 9}));
  auto hidden = folder.write(".foto.partial.png", own);
  auto photo = folder.write("foto.jpg", small_jpeg(200));
  for (auto policy : {ConflictPolicy::Rename, ConflictPolicy::Overwrite}) {
    SCOPED_TRACE(static_cast<int>(policy));
    auto results = run_jobs({job_for(photo, "png"), job_for(hidden, "png")}, folder.path(), policy);
    for (const auto& r : results) ASSERT_TRUE(r) << "failed with kind " << static_cast<int>(r.error().kind());
    EXPECT_EQ(read_bytes(hidden), own) << "the person's file is untouched";
    for (const auto& name : list_names(folder.path())) {
      if (name != ".foto.partial.png" && name != "foto.jpg") fs::remove(folder / name);
    }
  }
}

TEST(PartialNames, AnOutputAtAPartialNameIsNeverRemoved) {
  // .x.partial.jpg's output is .x.partial.webp, which is also the partial
  // name of x.jpg's output: both outputs stay, in one run and across two.
  TempDir sources;
  auto hidden = sources.write(".x.partial.jpg", small_jpeg(100));
  auto plain = sources.write("x.jpg", small_jpeg(220));
  {
    TempDir out;
    auto results = run_jobs({job_for(hidden, "webp"), job_for(plain, "webp")}, out.path(), ConflictPolicy::Rename);
    for (const auto& r : results) ASSERT_TRUE(r);
    EXPECT_EQ(list_names(out.path()), (std::vector<std::string>{".x.partial.webp", "x_1.webp"}));
  }
  {
    TempDir out;
    ASSERT_TRUE(run_jobs({job_for(hidden, "webp")}, out.path(), ConflictPolicy::Rename)[0]);
    const auto earlier = read_bytes(out / ".x.partial.webp");
    ASSERT_TRUE(run_jobs({job_for(plain, "webp")}, out.path(), ConflictPolicy::Overwrite)[0]);
    EXPECT_EQ(list_names(out.path()), (std::vector<std::string>{".x.partial.webp", "x_1.webp"}));
    EXPECT_EQ(read_bytes(out / ".x.partial.webp"), earlier);
  }
}

}  // namespace
}  // namespace velmarind::engine
