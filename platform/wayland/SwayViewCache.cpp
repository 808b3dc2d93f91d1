/*
 * Keeps sway's view list fresh on a single background thread that frameOf starts on its first
 * call. frameOf sets readWanted_ and notifies; run clears the flag, reads outside the lock and
 * stores only a successful result. Requests that arrive during a read collapse into one further
 * read.
 */
#include "platform/wayland/SwayViewCache.h"

#include <pthread.h>

namespace platform::wayland {

SwayViewCache::SwayViewCache(Read read, std::chrono::milliseconds firstWait)
    : read_(std::move(read)), firstWait_(firstWait) {}

SwayViewCache::~SwayViewCache() {
  {
    std::lock_guard lock(mutex_);
    // Setting stopping_ under the lock before notifying keeps run's wait predicate from missing
    // the stop.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<Rect> SwayViewCache::frameOf(uint32_t viewId) {
  std::unique_lock lock(mutex_);
  readWanted_ = true;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { run(); });
    // A failed read also sets anyReadDone_, so a first read that fails ends this wait early and
    // the call answers nullopt.
    changed_.wait_for(lock, firstWait_, [this] { return anyReadDone_; });
  } else {
    changed_.notify_all();
  }
  if (!views_) return std::nullopt;
  for (const SwayView& view : *views_) {
    if (view.id == viewId) return view.frame;
  }
  return std::nullopt;
}

void SwayViewCache::run() {
  pthread_setname_np(pthread_self(), "tesmar.sway");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return readWanted_ || stopping_; });
    if (stopping_) return;
    readWanted_ = false;
    // The lock is released during the read, so frameOf never blocks on sway except for the first
    // call's bounded wait.
    lock.unlock();
    Result<std::vector<SwayView>> read = read_();
    lock.lock();
    if (read) views_ = std::move(read.value());
    anyReadDone_ = true;
    changed_.notify_all();
  }
}

}  // namespace platform::wayland
