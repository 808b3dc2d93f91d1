// The windows of a sway desktop, from the layout tree its IPC socket hands
// to clients (GET_TREE: outputs, workspaces, tiled `nodes` and
// `floating_nodes`). A view is a container with a client behind it (it has
// a pid); Xwayland views carry their X11 class in window_properties instead
// of an app_id. Pure parsing, apart from any socket (SwayIpc.h does the
// talking), so that it can be tested on fixed trees.
#pragma once

#include "platform/Geometry.h"
#include "platform/ScreenCapture.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::wayland {

struct SwayView {
  uint32_t id = 0;         // the container's id, stable for the view's life
  int32_t pid = 0;
  std::string appId;       // app_id; for an Xwayland view its X11 class
  std::string title;       // the container's name
  Rect frame;              // rect: global logical coordinates, borders included
  bool visible = false;    // shown on an output now
  bool focused = false;
  bool floating = false;
  bool xwayland = false;
  bool scratchpad = false;  // kept in the scratchpad (sway's __i3_scratch)
};

// The views of a GET_TREE reply, in tree order (per workspace its tiled
// views, then its floating ones above them); nothing when the text is not a
// tree (not JSON, not an object).
std::optional<std::vector<SwayView>> parseSwayTree(std::string_view reply);

// The views as capture windows (id = the container's id, on screen when
// visible, every one on the normal layer) appended to `content`: only those
// on screen when `onScreenWindowsOnly`, and each owner once among the
// applications whatever becomes of its windows (name and bundle id: the app
// id, else `processName(pid)`).
void addSwayWindows(const std::vector<SwayView>& views, bool onScreenWindowsOnly,
                    std::string (*processName)(int32_t pid), ShareableContent& content);

}  // namespace platform::wayland
