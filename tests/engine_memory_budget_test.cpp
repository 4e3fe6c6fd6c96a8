/*
 * Checks that decode jobs running side by side stay within one shared memory budget. A
 * MemoryAdmission is tied to a MemoryBudget, takes its share through a blocking call and hands it
 * back when it goes out of scope. The threaded tests note in a shared Watch how many jobs were in
 * at once and how much the budget counted; the later tests follow one admission through
 * raster::checked_buffer_size and raster::decode_image. The figures rest on a factor of three: 10
 * decoded bytes count as 30.
 */
#include "engine/memory_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/raster/decode_image.hpp"
#include "engine/raster/image_error.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"
#include "platform/system_info.hpp"
#include "support/media_files.hpp"
#include "support/temp_dir.hpp"

namespace velmarind::engine {
namespace {

// What the jobs saw while they held their admission.
struct Watch {
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  // Guards in_use_seen only; the counters are atomic. The tests read all of them after joining the
  // threads, so they need no lock there.
  std::mutex lock;
  std::vector<std::uint64_t> in_use_seen;

  void job(MemoryBudget& budget, std::uint64_t decoded_bytes) {
    // Declared first and so given back last, after running has been lowered. Together with raising
    // running only after the wait, this keeps running from exceeding the number of admitted jobs.
    MemoryAdmission admission(budget);
    admission.admit_decoded_size_blocking(decoded_bytes);
    const int now = ++running;
    int most = most_running.load();
    // A failed exchange reloads most, so the loop ends once this job has stored its count or
    // another has stored one at least as high.
    while (now > most && !most_running.compare_exchange_weak(most, now)) {
    }
    {
      std::lock_guard guard(lock);
      in_use_seen.push_back(budget.in_use());
    }
    // Long enough for the others to try to come in meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
  }
};

TEST(MemoryBudget, JobsBeyondTheBudgetWaitForOthersToFinish) {
  MemoryBudget budget(100);
  Watch watch;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { watch.job(budget, 10); });  // 30 each
  for (auto& t : threads) t.join();
  EXPECT_EQ(watch.in_use_seen.size(), 8u);
  // Three jobs take 90 of the 100; a fourth would make 120 and has to wait.
  EXPECT_LE(watch.most_running.load(), 3);
  EXPECT_LE(*std::ranges::max_element(watch.in_use_seen), 90u);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, APictureLargerThanTheWholeBudgetRunsAlone) {
  MemoryBudget budget(100);
  Watch watch;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The third job asks for 1500 against a budget of 100. It can never fit, so it must be let in
    // when nothing else is held instead of waiting forever.
    threads.emplace_back([&, i] { watch.job(budget, i == 2 ? 500 : 10); });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(watch.in_use_seen.size(), 6u);
  // Whenever the large one held its 1500, nothing else was admitted.
  EXPECT_EQ(std::ranges::count(watch.in_use_seen, 1500u), 1);
  for (const auto seen : watch.in_use_seen) EXPECT_TRUE(seen == 1500u || seen <= 90u) << seen;
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, AdmissionGrowsToTheLargestNeedAndGivesAllBack) {
  MemoryBudget budget(1000);
  {
    MemoryAdmission admission(budget);
    admission.admit_decoded_size_blocking(10);
    EXPECT_EQ(admission.held(), 30u);
    admission.admit_decoded_size_blocking(50);
    EXPECT_EQ(admission.held(), 150u);
    // A smaller need, here 60, leaves the 150 in place: an admission grows but does not shrink.
    admission.admit_decoded_size_blocking(20);
    EXPECT_EQ(admission.held(), 150u);
    EXPECT_EQ(budget.in_use(), 150u);
    // The readers' size check is where a decode states its size.
    ASSERT_TRUE(raster::checked_buffer_size(10, 10, 3, 1, 1 << 20, &admission));
    // 10 x 10 pixels of 3 channels are 300 bytes, counted as 900.
    EXPECT_EQ(admission.held(), 900u);
    // 3,000,000 bytes exceed the limit of 1,048,576, so the check fails before it touches the
    // admission.
    EXPECT_FALSE(raster::checked_buffer_size(1000, 1000, 3, 1, 1 << 20, &admission)) << "too large: nothing admitted";
    EXPECT_EQ(admission.held(), 900u);
    // A check not handed the admission counts nothing, whatever the thread.
    ASSERT_TRUE(raster::checked_buffer_size(100, 100, 3, 1, 1 << 20));
    // Had the 30,000 bytes been counted, the admission would have grown to 90,000.
    EXPECT_EQ(admission.held(), 900u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, TheDecoderAdmitsThePictureIntoTheAdmissionItIsHanded) {
  testing::TempDir dir;
  const auto png = dir.write("foto.png", testing::encode_png(testing::busy_picture(40, 30)));
  MemoryBudget budget(1 << 20);
  MemoryAdmission admission(budget);
  auto decoded = raster::decode_image(ToolSearch::system(), png, raster::SourceKind::Png, false, &admission);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(admission.held(), JOB_MEMORY_PER_DECODED_BYTE * 40 * 30 * 3);
  EXPECT_EQ(budget.in_use(), admission.held());
}

// A file padded far beyond its picture: what a decode holds of it is
// admitted beside what its picture takes; a file read in pieces holds none.
TEST(MemoryBudget, ASourceReadWholeCountsBesideItsPicture) {
  testing::TempDir dir;
  const auto pixels = testing::busy_picture(64, 48);
  const std::vector<std::uint8_t> padding(3u << 20, 0);
  auto padded = [&](std::string_view name, std::vector<std::uint8_t> bytes) {
    bytes.insert(bytes.end(), padding.begin(), padding.end());
    return dir.write(name, bytes);
  };
  const auto jpeg = padded("padded.jpg", testing::encode_jpeg(pixels));
  const auto png = padded("padded.png", testing::encode_png(pixels));
  // 64 x 48 x 3 is 9,216 decoded bytes, far less than the 3 MiB of padding, so counting the wrong
  // part shows at once.
  const std::uint64_t picture = JOB_MEMORY_PER_DECODED_BYTE * 64 * 48 * 3;
  const struct {
    std::filesystem::path path;
    raster::SourceKind kind;
    std::uint64_t held;
  } cases[] = {
      {jpeg, raster::SourceKind::Jpeg, std::filesystem::file_size(jpeg) + picture},
      {png, raster::SourceKind::Png, picture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    MemoryBudget budget;
    {
      MemoryAdmission admission(budget);
      ASSERT_TRUE(raster::decode_image(ToolSearch::system(), c.path, c.kind, false, &admission).has_value());
      EXPECT_EQ(admission.held(), c.held);
      EXPECT_EQ(budget.in_use(), c.held);
    }
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

TEST(MemoryBudget, AShareOfWhatIsAvailable) {
  // Zero available memory means no limit, not a budget of nothing; otherwise the share is 60
  // percent.
  EXPECT_EQ(memory_budget_for(0), MemoryBudget::UNLIMITED);
  EXPECT_EQ(memory_budget_for(10'000), 6'000u);
  // What a run's budget is a share of, as this machine reports it.
  EXPECT_GT(platform::available_memory_bytes(), 0u);
}

}  // namespace
}  // namespace velmarind::engine
