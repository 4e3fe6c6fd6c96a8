// The run's state as a page that comes back to it gets it: what it replays,
// in what order, and when the summary counts as had.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/run_watch.hpp"

namespace velmarind::commands {
namespace {

// A page's channel: keeps what it got; `gone` plays a page that left.
struct PageDouble : Channel {
  std::vector<std::string> got;
  bool gone = false;
  std::expected<void, std::string> send(std::string json_text) override {
    if (gone) return std::unexpected(std::string("gone"));
    got.push_back(std::move(json_text));
    return {};
  }
};

const std::string STARTED = R"({"event":"started","data":{"total":3,"threads":1}})";
std::string progress(int done) { return R"({"event":"progress","data":{"done":)" + std::to_string(done) + "}}"; }
const std::string FINISHED = R"({"event":"finished","data":{"succeeded":3}})";

TEST(RunWatch, NothingToComeBackToBeforeTheFirstRun) {
  RunWatch watch;
  auto page = std::make_shared<PageDouble>();
  EXPECT_FALSE(watch.rejoin(page));
  EXPECT_TRUE(page->got.empty());
}

TEST(RunWatch, APageThatComesBackGetsTheStartTheLatestProgressAndThenTheRest) {
  RunWatch watch;
  auto first = std::make_shared<PageDouble>();
  auto run = watch.begin(first);
  ASSERT_TRUE(run->send(STARTED));
  ASSERT_TRUE(run->send(progress(1)));
  ASSERT_TRUE(run->send(progress(2)));
  first->gone = true;  // a reload

  auto second = std::make_shared<PageDouble>();
  ASSERT_TRUE(watch.rejoin(second));
  EXPECT_EQ(second->got, (std::vector<std::string>{STARTED, progress(2)}));
  ASSERT_TRUE(run->send(FINISHED));
  EXPECT_EQ(second->got.back(), FINISHED);
  EXPECT_EQ(first->got.size(), 3u) << "the page that left gets nothing more";
  EXPECT_FALSE(watch.rejoin(std::make_shared<PageDouble>())) << "the summary reached a page";
}

TEST(RunWatch, ASummaryNoPageGotWaitsForTheNextPage) {
  RunWatch watch;
  auto first = std::make_shared<PageDouble>();
  auto run = watch.begin(first);
  ASSERT_TRUE(run->send(STARTED));
  first->gone = true;  // the page process died
  EXPECT_FALSE(run->send(FINISHED));
  run.reset();  // the run is over

  auto second = std::make_shared<PageDouble>();
  ASSERT_TRUE(watch.rejoin(second));
  EXPECT_EQ(second->got, (std::vector<std::string>{STARTED, FINISHED}));
  EXPECT_FALSE(watch.rejoin(std::make_shared<PageDouble>())) << "given once";
}

TEST(RunWatch, ANewRunReplacesTheOld) {
  RunWatch watch;
  auto old_run = watch.begin(std::make_shared<PageDouble>());
  ASSERT_TRUE(old_run->send(STARTED));
  auto page = std::make_shared<PageDouble>();
  auto run = watch.begin(page);
  const std::string other = R"({"event":"started","data":{"total":9,"threads":2}})";
  ASSERT_TRUE(run->send(other));
  ASSERT_TRUE(old_run->send(FINISHED));  // the old run's late end stays with the old run
  auto later = std::make_shared<PageDouble>();
  ASSERT_TRUE(watch.rejoin(later));
  EXPECT_EQ(later->got, (std::vector<std::string>{other}));
}

}  // namespace
}  // namespace velmarind::commands
