// The start of a recording: what it creates, which failure wins, and how it
// chooses the target, the frame rate, the size and what is left out.
#include "RecorderHarness.h"

#include <unistd.h>

namespace recorder_tests {
namespace {

// Builds an on-screen window owned by an application named "App " plus the bundle id, with the
// given pid; only id, owner, layer and frame differ between the tests' windows.
platform::CaptureWindow window(uint32_t id, int32_t pid, const std::string& bundle, int layer = 0,
                               platform::Rect frame = platform::Rect(10, 20, 200, 100)) {
  platform::CaptureWindow w;
  w.windowID = id;
  w.frame = frame;
  w.isOnScreen = true;
  w.windowLayer = layer;
  w.owningApplication = platform::RunningApplication{"App " + bundle, bundle, pid};
  return w;
}

// In the failure cases this script never runs, since a start that fails never raises the capture's
// started flag.
void justStop(ScriptContext& c) { stopAt(c, 1000.0); }

// One failed start: the configuration sent, how the platform is changed before the start, and the
// expected error code and message.
struct FailureCase {
  const char* name;
  json config;
  std::function<void(ScriptedPlatform&)> setUp;
  const char* code;
  std::string message;
};

TEST(RecordingStart, FailuresEndWithTheirEventAndStatusOneLeavingTheLogsBehind) {
  // Together the cases fix which check wins: missing permission is reported even with no display,
  // a missing window comes before any start, and an area under two pixels wide (1.5 points at
  // scale 1) counts as not overlapping the display.
  const FailureCase cases[] = {
      {"no permission, even with no display", {},
       [](ScriptedPlatform& p) {
         p.permissions->screen = false;
         // Both permission and display are missing, so only the permission check may report.
         p.capture->content.displays.clear();
       },
       "screenPermission", "Screen capture permission is required to record (a part of) the display."},
      {"no shareable content", {},
       [](ScriptedPlatform& p) { p.capture->contentError = platform::Error{"the display server did not answer"}; },
       "startFailed", "Cannot start recording: the display server did not answer"},
      {"window not on screen", {{"mode", "window"}, {"windowId", 77}}, noSetUp, "notAvailableWindow",
       "Cannot record your window. It is not available anymore."},
      {"no display", {}, [](ScriptedPlatform& p) { p.capture->content.displays.clear(); }, "noAvailableDisplay",
       "Cannot record your display. If this error persists, try rebooting your computer."},
      {"area outside the display", {{"mode", "area"}, {"area", {{"x", 5000}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       noSetUp, "startFailed",
       "Cannot start recording: the recorded area is empty (it does not overlap the display)."},
      {"area thinner than two pixels", {{"mode", "area"}, {"area", {{"x", 0}, {"y", 0}, {"width", 1.5}, {"height", 10}}}},
       noSetUp, "startFailed",
       "Cannot start recording: the recorded area is empty (it does not overlap the display)."},
      {"capture does not start", {},
       [](ScriptedPlatform& p) { p.capture->startError = platform::Error{"the capture could not begin"}; },
       "startFailed", "Cannot start recording: the capture could not begin"},
      {"no window source offered", {{"mode", "window"}, {"windowId", 5}},
       [](ScriptedPlatform& p) {
         // The window exists, so the failure comes only from the start.
         p.capture->content.windows.push_back(window(5, 4242, "org.example.app"));
         platform::Error error{"The desktop offers no windows to record."};
         // sourceUnavailable turns a start failure into notAvailableWindow, with the error's text
         // following "Cannot record your window. ".
         error.sourceUnavailable = true;
         p.capture->startError = error;
       },
       "notAvailableWindow", "Cannot record your window. The desktop offers no windows to record."},
      {"output cannot be added", {},
       [](ScriptedPlatform& p) { p.capture->addOutputError = platform::Error{"no output"}; }, "startFailed",
       "Cannot start recording: no output"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = record(c.config, c.setUp, justStop);
    // The error is the only line: no "started" precedes it.
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.last(), (json{{"event", "error"}, {"code", c.code}, {"message", c.message}}));
    EXPECT_EQ(out.status, 1);
    // Even a failed start leaves the cursors folder and three empty logs, so these are made before
    // any of the checks above, while metadata.json is never written.
    EXPECT_TRUE(fs::is_directory(out.dir + "/cursors"));
    for (const char* log : {"mouse-moves.ndjson", "mouse-clicks.ndjson", "keystrokes.ndjson"}) {
      EXPECT_TRUE(fs::exists(out.dir + "/" + log)) << log;
      EXPECT_EQ(fs::file_size(out.dir + "/" + log), 0u) << log;
    }
    EXPECT_FALSE(fs::exists(out.dir + "/metadata.json"));
  }
}

TEST(RecordingStart, AnOutputDirectoryThatCannotBeCreatedFails) {
  // The returned path is not created, but its parent is; create_directories only makes sure of it.
  const std::string blocker = testing_support::temporaryPath("blocker");
  fs::create_directories(fs::path(blocker).parent_path());
  std::ofstream(blocker) << "a file, not a folder";
  // `inside` cannot be made because `blocker` is a regular file.
  Outcome out = record({{"outputDir", blocker + "/inside"}}, noSetUp, justStop);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.last()["code"], "startFailed");
  // rfind at position 0 tests for the prefix only; the rest of the message comes from the failed
  // directory creation.
  EXPECT_EQ(out.last()["message"].get<std::string>().rfind("Cannot start recording: ", 0), 0u);
  EXPECT_EQ(out.status, 1);
}

TEST(RecordingStart, ChoosesTheDisplayAndTheFrameRate) {
  struct Case {
    const char* name;
    json config;
    int fps;
    uint32_t display;
  };
  // The scripted refresh rate is 60: a missing, zero or negative fps falls back to it, a higher
  // one is lowered to it, and an unknown display id falls back to the first display.
  const Case cases[] = {
      {"absent fps: refresh rate", {}, 60, 1},
      {"zero fps: refresh rate", {{"fps", 0}}, 60, 1},
      {"negative fps: refresh rate", {{"fps", -3}}, 60, 1},
      {"lower fps kept", {{"fps", 24}}, 24, 1},
      {"fps above the refresh rate lowered", {{"fps", 240}}, 60, 1},
      {"display by id", {{"displayId", 2}}, 60, 2},
      {"unknown display: the first", {{"displayId", 99}}, 60, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second display with id 2 sits beside display 1.
    Outcome out = record(
        c.config,
        [](ScriptedPlatform& p) { p.capture->content.displays.push_back({2, platform::Rect(320, 0, 320, 180)}); },
        [](ScriptContext& ctx) {
          // One frame before the stop, so the recording ends with status 0 and writes metadata.
          frame(ctx, 1000.0);
          stopAt(ctx, 1000.5);
        });
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.events(), (std::vector<std::string>{"started", "stopped"}));
    EXPECT_EQ(out.report["filter"]["display"], c.display);
    // The frame interval is 1/fps, as value 1 over timescale fps: 24 fps gives 1/24.
    EXPECT_EQ(out.report["configuration"]["frameIntervalTimescale"], c.fps);
    EXPECT_EQ(out.report["configuration"]["frameIntervalValue"], 1);
    EXPECT_EQ(out.metadata()["fps"], c.fps);
    EXPECT_EQ(out.metadata()["displayRefreshRate"], 60);
  }
}

TEST(RecordingStart, MakesPixelSizesEvenAndClipsTheAreaToTheDisplay) {
  struct Case {
    const char* name;
    float scale;
    json area;
    json region;
    int width, height;
  };
  // Pixel sizes are rounded down to even numbers: 901.5 points at scale 2 give 1803 pixels and
  // then 1802; at scale 1 they give 901 and then 900, and 601 gives 600. Clipping to 1920 × 1080
  // turns 1800 + 400 into 120 wide and 1000 + 300 into 80 high; x = -50 with width 150 becomes x
  // 0, width 100, while the fractional y is kept.
  const Case cases[] = {
      {"901.5 points at scale 2", 2.0f, {{"x", 0}, {"y", 0}, {"width", 901.5}, {"height", 601}},
       {{"x", 0}, {"y", 0}, {"width", 901.5}, {"height", 601}}, 1802, 1202},
      {"901.5 points at scale 1", 1.0f, {{"x", 0}, {"y", 0}, {"width", 901.5}, {"height", 601}},
       {{"x", 0}, {"y", 0}, {"width", 901.5}, {"height", 601}}, 900, 600},
      {"area partly off the display", 1.0f, {{"x", 1800}, {"y", 1000}, {"width", 400}, {"height", 300}},
       {{"x", 1800}, {"y", 1000}, {"width", 120}, {"height", 80}}, 120, 80},
      {"area left of the display", 1.0f, {{"x", -50}, {"y", 100.5}, {"width", 150}, {"height", 50}},
       {{"x", 0}, {"y", 100.5}, {"width", 100}, {"height", 50}}, 100, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float scale = c.scale;
    Outcome out = record(
        {{"mode", "area"}, {"area", c.area}},
        [scale](ScriptedPlatform& p) {
          // The default display is replaced with a 1920 × 1080 one, and its screen frame is made
          // to match.
          p.capture->content.displays = {{1, platform::Rect(0, 0, 1920, 1080)}};
          p.windowing->screenList[0].frame = platform::Rect(0, 0, 1920, 1080);
          // The scale reaches the recorder through every filter the capture makes.
          p.capture->pointPixelScale = scale;
        },
        [](ScriptContext& ctx) {
          frame(ctx, 1000.0);
          stopAt(ctx, 1000.2);
        });
    ASSERT_EQ(out.status, 0);
    ASSERT_EQ(out.events(), (std::vector<std::string>{"started", "stopped"}));
    EXPECT_EQ(out.lines[0]["width"], c.width);
    EXPECT_EQ(out.lines[0]["height"], c.height);
    EXPECT_EQ(out.lines[0]["scale"], c.scale);
    json metadata = out.metadata();
    EXPECT_EQ(metadata["region"], c.region);
    EXPECT_EQ(metadata["width"], c.width);
    EXPECT_EQ(out.report["configuration"]["width"], c.width);
    EXPECT_EQ(out.report["configuration"]["height"], c.height);
    // The display sits at the origin, so the display-local source rectangle equals the global
    // region.
    json local = c.region;
    EXPECT_EQ(out.report["configuration"]["sourceRect"], local);
    // The real writers produce a real file, so the probed stream width must match the configured
    // one.
    auto probed = testing_support::probe(out.dir + "/screen.mp4");
    ASSERT_TRUE(probed);
    EXPECT_EQ((*probed)["streams"][0]["width"], c.width);
  }
}

TEST(RecordingStart, LeavesOutOwnBundleAndDesktopIconWindowsOnlyWhereAsked) {
  struct Case {
    const char* name;
    json config;
    std::vector<uint32_t> excluded;
  };
  // Window 1 belongs to the recording process and is left out in every display case; an unknown
  // bundle id adds nothing; with hideDesktopIcons, window 4 (org.files at layer -1) is also left
  // out.
  const Case cases[] = {
      {"own windows always", {}, {1}},
      {"listed bundle ids", {{"excludeBundleIds", {"org.host", "no.such.app"}}}, {1, 2, 3}},
      {"desktop icons when asked", {{"hideDesktopIcons", true}}, {1, 4}},
      {"window mode leaves nothing out",
       {{"mode", "window"}, {"windowId", 5}, {"hideDesktopIcons", true}, {"excludeBundleIds", {"org.host"}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = record(
        c.config,
        [](ScriptedPlatform& p) {
          // setUp runs in the forked child, so this pid is the recording process's own.
          const int32_t self = getpid();
          p.capture->content.windows = {window(1, self, "tesmar"), window(2, 500, "org.host"),
                                        window(3, 500, "org.host", 3), window(4, 600, "org.files", -1),
                                        window(5, 700, "org.editor")};
          platform::CaptureWindow orphan = window(6, 0, "");
          // A window with no owning application must not stop the recording, and it is never left
          // out.
          orphan.owningApplication.reset();
          p.capture->content.windows.push_back(orphan);
        },
        [](ScriptContext& ctx) { stopAt(ctx, 1000.0); });
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.report["filter"]["excluded"], json(c.excluded));
  }
}

TEST(RecordingStart, CreatesTheFilesAndOutputsOfTheAudioFlags) {
  struct Case {
    json config;
    std::vector<int> outputs;
    bool system, microphone;
  };
  const Case cases[] = {
      {{}, {0}, false, false},
      {{{"systemAudio", true}}, {0, 1}, true, false},
      {{{"microphone", true}, {"microphoneId", "usb-mic"}}, {0, 2}, false, true},
      {{{"systemAudio", true}, {"microphone", true}}, {0, 1, 2}, true, true},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the configuration itself identifies each one.
    SCOPED_TRACE(c.config.dump());
    Outcome out = record(c.config, noSetUp, [](ScriptContext& ctx) {
      frame(ctx, 1000.0);
      // Both audio types are delivered in every case; samples for a type with no output are
      // dropped, so only the enabled files appear.
      audio(ctx, 1000.0, 0.5, OutputType::audio);
      audio(ctx, 1000.0, 0.5, OutputType::microphone);
      stopAt(ctx, 1000.5);
    });
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.report["outputs"], json(c.outputs));
    EXPECT_EQ(out.report["configuration"]["capturesAudio"], c.system);
    EXPECT_EQ(out.report["configuration"]["captureMicrophone"], c.microphone);
    EXPECT_TRUE(fs::exists(out.dir + "/screen.mp4"));
    EXPECT_EQ(fs::exists(out.dir + "/system-audio.m4a"), c.system);
    EXPECT_EQ(fs::exists(out.dir + "/microphone.m4a"), c.microphone);
    EXPECT_EQ(out.metadata()["hasSystemAudio"], c.system);
    EXPECT_EQ(out.metadata()["hasMicrophone"], c.microphone);
    // The first case's configuration is null rather than an object, and value() works only on
    // objects, hence the check; the device id appears only when microphoneId was given.
    EXPECT_EQ(out.report["configuration"].value("microphoneCaptureDeviceID", ""),
              c.config.is_object() ? c.config.value("microphoneId", "") : "");
  }
}

}  // namespace
}  // namespace recorder_tests
