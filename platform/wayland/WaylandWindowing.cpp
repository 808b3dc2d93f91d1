/*
 * Answers screen and pointer queries on Wayland. Screens, refresh rates and the main display come
 * from a fresh readOutputs() on each call, and the first output counts as the primary one. The
 * pointer comes from the optional CursorState, and window frames come from the SwayViewCache built
 * in the constructor.
 */
#include "platform/wayland/WaylandWindowing.h"

#include "platform/wayland/Outputs.h"
#include "platform/wayland/SwayIpc.h"

#include <cmath>

namespace platform::wayland {

std::vector<Screen> WaylandWindowing::screens() {
  Result<std::vector<Output>> outputs = readOutputs();
  if (!outputs || outputs->empty()) return {};
  // Screen space: y up from the bottom of the first output.
  const Rect& primary = outputs->front().frame;
  std::vector<Screen> screens;
  for (const Output& output : *outputs) {
    Screen screen;
    const Rect& f = output.frame;
    // Converts top-down compositor coordinates to bottom-up ones. Example: with a 1920x1080
    // primary at (0,0), a 1280x1024 output at (1920,0) becomes x 1920, y 1080 - 0 - 1024 = 56.
    screen.frame = Rect(f.minX() - primary.minX(), primary.height() - (f.minY() - primary.minY()) - f.height(), f.width(),
                        f.height());
    // A 59.94 Hz output rounds to 60, and an unknown rate of 0 or below also gives 60.
    screen.maximumFramesPerSecond = output.refreshHz > 0 ? static_cast<int>(std::lround(output.refreshHz)) : 60;
    screen.backingScaleFactor = output.scale;
    screen.localizedName = output.name.empty() ? output.description : output.name;
    screen.screenNumber = output.id;
    screens.push_back(std::move(screen));
  }
  return screens;
}

std::optional<double> WaylandWindowing::displayModeRefreshRate(uint32_t displayID) {
  Result<std::vector<Output>> outputs = readOutputs();
  if (!outputs) return std::nullopt;
  for (const Output& output : *outputs) {
    // Unlike screens(), this returns the raw rate, which may be 0.
    if (output.id == displayID) return output.refreshHz;
  }
  return std::nullopt;
}

uint32_t WaylandWindowing::mainDisplayID() {
  Result<std::vector<Output>> outputs = readOutputs();
  // 0 when the outputs cannot be read or there are none.
  return outputs && !outputs->empty() ? outputs->front().id : 0;
}

WindowingService::PointerReading WaylandWindowing::pointerReading() {
  PointerReading reading;
  reading.located = false;
  // Without a CursorState the reading stays unlocated with a default location.
  if (!cursor_) return reading;
  const CursorState::Reading known = cursor_->position();
  reading.location = known.location;
  reading.primaryScreenHeight = known.primaryScreenHeight;
  reading.located = known.located;
  return reading;
}

WaylandWindowing::WaylandWindowing(std::shared_ptr<CursorState> cursor)
    : cursor_(std::move(cursor)),
      // A compositor slower than this leaves the answers of its last read.
      views_([] { return readSwayViews(std::chrono::milliseconds(200)); }, std::chrono::milliseconds(200)) {}

std::optional<Rect> WaylandWindowing::windowBounds(uint32_t windowID) { return views_.frameOf(windowID); }

}  // namespace platform::wayland
