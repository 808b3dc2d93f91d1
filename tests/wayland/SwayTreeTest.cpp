// The windows of a sway desktop from its layout tree (a GET_TREE reply kept
// in fixtures/sway-tree.json: tiled views in a split container, an Xwayland
// view, a view with neither app id nor title, a floating view, a view on a
// hidden workspace and one in the scratchpad).
#include "platform/wayland/SwayTree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using platform::Rect;
using platform::wayland::SwayView;

std::string fixture() {
  std::ifstream file(std::string(TESMAR_SOURCE_DIR) + "/tests/wayland/fixtures/sway-tree.json");
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string nameOfProcess(int32_t pid) { return "process-" + std::to_string(pid); }

TEST(SwayTree, FindsEveryViewWithItsOwnerTitleFrameAndState) {
  const std::optional<std::vector<SwayView>> views = platform::wayland::parseSwayTree(fixture());
  ASSERT_TRUE(views);
  struct Expected {
    uint32_t id;
    int32_t pid;
    std::string appId, title;
    Rect frame;
    bool visible, focused, floating, xwayland, scratchpad;
  };
  // Tree order: the scratchpad's output first, then per workspace the tiled
  // views and the floating ones above them.
  const std::vector<Expected> expected = {
      {9, 4100, "org.example.Notes", "notes", Rect(660, 290, 600, 500), false, false, true, false, true},
      {6, 4000, "foot", "~ — shell", Rect(0, 0, 960, 540), true, true, false, false, false},
      {7, 4200, "XTerm", "xterm", Rect(0, 540, 960, 540), true, false, false, true, false},
      {8, 4300, "", "", Rect(960, 0, 960, 1080), true, false, false, false, false},
      {10, 4400, "viewer", "Picture", Rect(1500.5, 100, 320, 240), true, false, true, false, false},
      {12, 4000, "foot", "second shell", Rect(0, 0, 1920, 1080), false, false, false, false, false},
  };
  ASSERT_EQ(views->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const SwayView& view = (*views)[i];
    const Expected& e = expected[i];
    SCOPED_TRACE("view " + std::to_string(e.id));
    EXPECT_EQ(view.id, e.id);
    EXPECT_EQ(view.pid, e.pid);
    EXPECT_EQ(view.appId, e.appId);
    EXPECT_EQ(view.title, e.title);
    EXPECT_EQ(view.frame, e.frame);
    EXPECT_EQ(view.visible, e.visible);
    EXPECT_EQ(view.focused, e.focused);
    EXPECT_EQ(view.floating, e.floating);
    EXPECT_EQ(view.xwayland, e.xwayland);
    EXPECT_EQ(view.scratchpad, e.scratchpad);
  }
}

TEST(SwayTree, ListsWindowsOnScreenAndEveryOwnerOnce) {
  const std::optional<std::vector<SwayView>> views = platform::wayland::parseSwayTree(fixture());
  ASSERT_TRUE(views);
  for (const bool onScreenOnly : {true, false}) {
    SCOPED_TRACE(onScreenOnly ? "on-screen windows" : "every window");
    platform::ShareableContent content;
    platform::wayland::addSwayWindows(*views, onScreenOnly, &nameOfProcess, content);
    std::vector<uint32_t> ids;
    for (const platform::CaptureWindow& window : content.windows) {
      ids.push_back(window.windowID);
      EXPECT_EQ(window.windowLayer, 0);
      ASSERT_TRUE(window.owningApplication);
      EXPECT_EQ(window.isOnScreen, window.windowID != 9 && window.windowID != 12);
    }
    EXPECT_EQ(ids, onScreenOnly ? std::vector<uint32_t>({6, 7, 8, 10}) : std::vector<uint32_t>({9, 6, 7, 8, 10, 12}));
    // The owners of windows on a hidden workspace and in the scratchpad run too.
    std::vector<std::tuple<int32_t, std::string, std::string>> applications;
    for (const platform::RunningApplication& app : content.applications)
      applications.emplace_back(app.processID, app.applicationName, app.bundleIdentifier);
    const std::vector<std::tuple<int32_t, std::string, std::string>> owners = {
        {4100, "org.example.Notes", "org.example.Notes"},
        {4000, "foot", "foot"},
        {4200, "XTerm", "XTerm"},
        {4300, "process-4300", ""},
        {4400, "viewer", "viewer"}};
    EXPECT_EQ(applications, owners);
  }
  platform::ShareableContent content;
  platform::wayland::addSwayWindows(*views, true, &nameOfProcess, content);
  ASSERT_GE(content.windows.size(), 3u);
  EXPECT_EQ(content.windows[0].title, "~ — shell");
  EXPECT_EQ(content.windows[0].frame, Rect(0, 0, 960, 540));
  EXPECT_EQ(content.windows[1].owningApplication->bundleIdentifier, "XTerm");
  EXPECT_FALSE(content.windows[2].title);  // untitled: no title rather than an empty one
}

TEST(SwayTree, AnswersThatAreNoTreeGiveNoViewsAndOddFieldsAreSkipped) {
  for (const char* reply : {"", "not json", "[]", "42", "{\"nodes\": [", "\"tree\""}) {
    EXPECT_FALSE(platform::wayland::parseSwayTree(reply)) << reply;
  }
  // Wrong kinds of values where sway writes others: the view keeps what
  // can be read; a container without a whole-number pid is no view.
  const std::optional<std::vector<SwayView>> views = platform::wayland::parseSwayTree(R"({
    "type": "root", "nodes": [
      {"type": "con", "id": 20, "pid": 77, "name": 5, "app_id": ["x"], "rect": null, "visible": "yes"},
      {"type": "con", "id": 21, "pid": "77"},
      {"type": "workspace", "id": 22, "pid": 77},
      {"type": "con", "id": 23, "pid": 78, "nodes": {"not": "a list"}, "floating_nodes": [7, null]},
      {"type": "floating_con", "id": -4, "pid": 99999999999}
    ]})");
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 3u);
  EXPECT_EQ((*views)[0].id, 20u);
  EXPECT_EQ((*views)[0].pid, 77);
  EXPECT_EQ((*views)[0].title, "");
  EXPECT_EQ((*views)[0].appId, "");
  EXPECT_EQ((*views)[0].frame, Rect());
  EXPECT_FALSE((*views)[0].visible);
  EXPECT_EQ((*views)[1].id, 23u);
  // Numbers out of range are no id or pid rather than wrapped ones.
  EXPECT_EQ((*views)[2].id, 0u);
  EXPECT_EQ((*views)[2].pid, 0);
}

}  // namespace
