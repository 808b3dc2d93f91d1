// The Wayland desktop's capture and permission services: displays from the
// compositor's outputs, screen capture through the desktop portal and
// PipeWire (wayland::ScreenStream) with PulseAudio streams for the audio,
// and permissions the portal's way: the screen may be recorded when a
// restore token (the portal's grant) is stored; asking for it runs the
// portal's selection (the desktop shows its dialog) and stores the token.
// Global clicks and keystrokes are not visible to ordinary Wayland clients:
// accessibility is never granted, and the input service installs nothing;
// the pointer and the cursor image are known where the portal sends them
// as stream metadata.
#pragma once

#include "platform/InputEvents.h"
#include "platform/Permissions.h"
#include "platform/ScreenCapture.h"
#include "platform/wayland/CursorState.h"
#include "platform/wayland/RestoreTokenStore.h"

#include <memory>

namespace platform::linux_desktop {

// Thread-safe.
class WaylandScreenCapture final : public ScreenCaptureService {
 public:
  // `tokens` keeps the grant of display recordings, `windowTokens` that of
  // window recordings.
  // `cursor` receives the pointer from streams that get it as metadata.
  WaylandScreenCapture(std::shared_ptr<wayland::RestoreTokenStore> tokens,
                       std::shared_ptr<wayland::RestoreTokenStore> windowTokens,
                       std::shared_ptr<wayland::CursorState> cursor)
      : tokens_(std::move(tokens)), windowTokens_(std::move(windowTokens)), cursor_(std::move(cursor)) {}
  // Displays: the compositor's outputs (logical frames); windows and their
  // applications from sway's layout tree where SWAYSOCK names its socket,
  // else none.
  Result<ShareableContent> shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) override;
  // The filter's pointPixelScale is the scale of the output the window's
  // centre is on. The window itself is picked at the portal's dialog, where
  // the portal offers windows; elsewhere the stream fails to start with
  // Error::sourceUnavailable.
  ContentFilter filterForWindow(const CaptureWindow& window) override;
  // The filter's pointPixelScale is the output's scale.
  ContentFilter filterForDisplay(const CaptureDisplay& display, std::vector<CaptureWindow> excluding) override;
  std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            StreamDelegate& delegate) override;

 private:
  std::shared_ptr<wayland::RestoreTokenStore> tokens_;
  std::shared_ptr<wayland::RestoreTokenStore> windowTokens_;
  std::shared_ptr<wayland::CursorState> cursor_;
};

// Thread-safe.
class WaylandPermissions final : public PermissionService {
 public:
  explicit WaylandPermissions(std::shared_ptr<wayland::RestoreTokenStore> tokens) : tokens_(std::move(tokens)) {}
  // A restore token is stored.
  bool preflightScreenCaptureAccess() override;
  // Runs the portal's selection (blocks until the desktop answers) and
  // stores the token it hands out.
  void requestScreenCaptureAccess() override;
  bool isProcessTrusted() override { return false; }
  void promptForAccessibilityTrust() override {}
  int microphoneAuthorizationStatus() override;
  void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;

 private:
  std::shared_ptr<wayland::RestoreTokenStore> tokens_;
};

// Installs no monitors (clicks and keys of other clients are not visible);
// the cursor image is the one a screen-cast stream last reported as
// metadata (none without such a stream). Thread-safe.
class StreamCursorInput final : public InputEventService {
 public:
  explicit StreamCursorInput(std::shared_ptr<wayland::CursorState> cursor) : cursor_(std::move(cursor)) {}
  MonitorToken addGlobalMouseMonitor(MainLoop&, std::function<void(const MouseEvent&)>) override { return 0; }
  MonitorToken addGlobalKeyMonitor(MainLoop&, std::function<void(const KeyEvent&)>) override { return 0; }
  void removeMonitor(MonitorToken) override {}
  CursorQuery currentCursor(std::optional<uint64_t> lastSerial) override { return cursor_->image(lastSerial); }

 private:
  std::shared_ptr<wayland::CursorState> cursor_;
};

}  // namespace platform::linux_desktop
