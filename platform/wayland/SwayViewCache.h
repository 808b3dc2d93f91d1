// The views of sway's tree for callers that must not wait for the
// compositor (window tracking asks five times a second on the main loop):
// a thread of the cache reads the tree, and each call answers from the
// newest finished read while asking for a fresh one. Only the very first
// call waits, for at most `firstWait`, so that it answers from a real read.
#pragma once

#include "platform/Error.h"
#include "platform/Geometry.h"
#include "platform/wayland/SwayTree.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::wayland {

class SwayViewCache {
 public:
  using Read = std::function<Result<std::vector<SwayView>>()>;

  SwayViewCache(Read read, std::chrono::milliseconds firstWait);
  // Waits for a read under way (bounded by the read's own timeout).
  ~SwayViewCache();
  SwayViewCache(const SwayViewCache&) = delete;
  SwayViewCache& operator=(const SwayViewCache&) = delete;

  // The view's frame in the newest read that succeeded; absent when that
  // read did not list it, or no read has succeeded yet. A failed read keeps
  // the answers of the one before.
  std::optional<Rect> frameOf(uint32_t viewId);

 private:
  void run();

  const Read read_;
  const std::chrono::milliseconds firstWait_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  bool readWanted_ = false;
  bool stopping_ = false;
  bool anyReadDone_ = false;  // succeeded or not
  std::optional<std::vector<SwayView>> views_;  // of the newest read that succeeded
  std::thread thread_;  // started by the first call
};

}  // namespace platform::wayland
