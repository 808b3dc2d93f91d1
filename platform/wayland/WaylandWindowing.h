// Screens on a Wayland desktop: the compositor's outputs (Outputs.h). An
// ordinary Wayland client sees neither other clients' windows nor the
// pointer outside its own surfaces: windowBounds() knows the windows sway's
// IPC lists (SwayIpc.h), as of its latest read, and no others; the pointer
// is known only while a screen-cast stream follows it as metadata
// (CursorState.h): then canReadPointer() is true and the readings come from
// the stream's last buffer, without a round trip; otherwise the pointer is
// not polled and the moves log stays empty.
#pragma once

#include "platform/Windowing.h"
#include "platform/wayland/CursorState.h"
#include "platform/wayland/SwayViewCache.h"

#include <memory>

namespace platform::wayland {

// Thread-safe: each call reads the outputs afresh on a connection of its
// own, except the pointer's, which read the CursorState, and windowBounds(),
// which answers from the views' cache without waiting for sway.
class WaylandWindowing final : public WindowingService {
 public:
  // `cursor` may be null: the pointer is then never known.
  explicit WaylandWindowing(std::shared_ptr<CursorState> cursor = nullptr);
  std::vector<Screen> screens() override;
  std::optional<double> displayModeRefreshRate(uint32_t displayID) override;
  uint32_t mainDisplayID() override;
  std::optional<Rect> windowBounds(uint32_t windowID) override;
  Point mouseLocation() override { return pointerReading().location; }
  PointerReading pointerReading() override;
  bool canReadPointer() override { return cursor_ && cursor_->following(); }
  void becomeBackgroundApplication() override {}

 private:
  std::shared_ptr<CursorState> cursor_;
  SwayViewCache views_;
};

}  // namespace platform::wayland
