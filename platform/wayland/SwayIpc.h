// sway's IPC socket (the i3-compatible protocol on the Unix socket named by
// SWAYSOCK: "i3-ipc", a 32-bit payload length and type in native byte
// order, then the payload), as a client asking for the layout tree. One
// connection per call, closed before it returns.
#pragma once

#include "platform/Error.h"
#include "platform/ScreenCapture.h"
#include "platform/wayland/SwayTree.h"

#include <chrono>
#include <string>
#include <vector>

namespace platform::wayland {

// The views of the desktop's tree (GET_TREE); an error when SWAYSOCK is not
// set, the socket cannot be reached or does not answer within `timeout`, or
// the answer is not a tree.
Result<std::vector<SwayView>> readSwayViews(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The process's name (/proc/PID/comm), empty when it is gone.
std::string processName(int32_t pid);

}  // namespace platform::wayland
