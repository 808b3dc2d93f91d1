// Window bounds for the main loop without waiting for sway: the cache
// answers from the newest finished read while the next one is under way,
// keeps its answers through a failed read, and forgets a view the newest
// read no longer lists. The reads here are scripted, and held back where a
// test needs a slow compositor.
#include "platform/wayland/SwayViewCache.h"

#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

using platform::Rect;
using platform::Result;
using platform::wayland::SwayView;
using platform::wayland::SwayViewCache;
using Clock = std::chrono::steady_clock;

std::vector<SwayView> oneView(uint32_t id, Rect frame) {
  SwayView view;
  view.id = id;
  view.frame = frame;
  return {view};
}

// Hands out the scripted answers in turn, each only once the test lets it;
// once they are used up, every read fails.
class ScriptedSway {
 public:
  void add(Result<std::vector<SwayView>> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  int answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  SwayViewCache::Read reader() {
    return [this]() -> Result<std::vector<SwayView>> {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !held_; });
      if (answers_.empty()) return platform::Error{"nothing more scripted"};
      Result<std::vector<SwayView>> answer = std::move(answers_.front());
      answers_.pop_front();
      ++answered_;
      return answer;
    };
  }

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  std::deque<Result<std::vector<SwayView>>> answers_;
  bool held_ = false;
  int answered_ = 0;
};

TEST(SwayViewCache, AnswersFromTheNewestReadWithoutWaitingForTheNext) {
  ScriptedSway sway;
  sway.add(oneView(7, Rect(10, 20, 300, 200)));
  SwayViewCache cache(sway.reader(), std::chrono::seconds(5));
  // The first call waits for a read of its own.
  EXPECT_EQ(cache.frameOf(7), Rect(10, 20, 300, 200));

  // The compositor is slow now: the next answer is ready but held back.
  sway.hold();
  sway.add(oneView(7, Rect(40, 50, 300, 200)));
  const Clock::time_point asked = Clock::now();
  EXPECT_EQ(cache.frameOf(7), Rect(10, 20, 300, 200));
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(100));

  sway.release();
  ASSERT_TRUE(testing_support::waitUntil([&] { return sway.answered() == 2; }, std::chrono::seconds(5)));
  EXPECT_TRUE(testing_support::waitUntil([&] { return cache.frameOf(7) == Rect(40, 50, 300, 200); },
                                         std::chrono::seconds(5)));
}

TEST(SwayViewCache, AFailedReadKeepsTheLastAnswersAndAViewNoLongerListedIsGone) {
  ScriptedSway sway;
  sway.add(oneView(7, Rect(10, 20, 300, 200)));
  sway.add(platform::Error{"sway did not answer"});
  sway.add(oneView(8, Rect(0, 0, 100, 100)));
  SwayViewCache cache(sway.reader(), std::chrono::seconds(5));
  EXPECT_EQ(cache.frameOf(7), Rect(10, 20, 300, 200));  // from the first read
  EXPECT_EQ(cache.frameOf(7), Rect(10, 20, 300, 200));  // asks for the failing one

  ASSERT_TRUE(testing_support::waitUntil([&] { return sway.answered() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(cache.frameOf(7), Rect(10, 20, 300, 200));  // kept; asks for the third

  ASSERT_TRUE(testing_support::waitUntil([&] { return sway.answered() == 3; }, std::chrono::seconds(5)));
  EXPECT_TRUE(testing_support::waitUntil([&] { return !cache.frameOf(7).has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(cache.frameOf(8), Rect(0, 0, 100, 100));
}

TEST(SwayViewCache, TheFirstCallWaitsNoLongerThanItsBoundForASilentCompositor) {
  ScriptedSway sway;
  sway.hold();
  sway.add(oneView(7, Rect(10, 20, 300, 200)));
  {
    SwayViewCache cache(sway.reader(), std::chrono::milliseconds(100));
    const Clock::time_point asked = Clock::now();
    EXPECT_FALSE(cache.frameOf(7).has_value());
    const auto waited = Clock::now() - asked;
    EXPECT_GE(waited, std::chrono::milliseconds(90));
    EXPECT_LT(waited, std::chrono::seconds(2));
    // The read under way ends (here when let go; in the product by its own
    // timeout) before the cache is gone.
    sway.release();
  }
  EXPECT_EQ(sway.answered(), 1);
}

}  // namespace
