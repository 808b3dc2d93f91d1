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
    screen.frame = Rect(f.minX() - primary.minX(), primary.height() - (f.minY() - primary.minY()) - f.height(), f.width(),
                        f.height());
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
    if (output.id == displayID) return output.refreshHz;
  }
  return std::nullopt;
}

uint32_t WaylandWindowing::mainDisplayID() {
  Result<std::vector<Output>> outputs = readOutputs();
  return outputs && !outputs->empty() ? outputs->front().id : 0;
}

WindowingService::PointerReading WaylandWindowing::pointerReading() {
  PointerReading reading;
  reading.located = false;
  if (!cursor_) return reading;
  const CursorState::Reading known = cursor_->position();
  reading.location = known.location;
  reading.primaryScreenHeight = known.primaryScreenHeight;
  reading.located = known.located;
  return reading;
}

std::optional<Rect> WaylandWindowing::windowBounds(uint32_t windowID) {
  // Asked five times a second on the main loop while a window is recorded:
  // a compositor slower than this keeps the last position.
  Result<std::vector<SwayView>> views = readSwayViews(std::chrono::milliseconds(200));
  if (!views) return std::nullopt;
  for (const SwayView& view : views.value()) {
    if (view.id == windowID) return view.frame;
  }
  return std::nullopt;
}

}  // namespace platform::wayland
