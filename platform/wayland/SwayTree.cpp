/*
 * Walks a sway GET_TREE JSON reply depth first, turning each container that has an integer pid
 * into a SwayView, then turns those views into capture windows and their owning applications. The
 * small readers (text, number, whole, flag) return an empty string, 0 or false for a member that
 * is missing or of the wrong JSON type, so a malformed node yields defaults instead of failing.
 * Only a reply that does not parse, or is not an object, makes parseSwayTree return nothing.
 * collect passes the floating and scratchpad marks down the recursion by value, so once set they
 * hold for every descendant and for no sibling.
 */
#include "platform/wayland/SwayTree.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <unordered_set>

namespace platform::wayland {

namespace {

using nlohmann::json;

const char* const kScratchpad = "__i3_scratch";

// A member of the expected kind, else the fallback (sway writes null for
// unset strings, and a field may be left out).
std::string text(const json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts integers as well as floating values, since is_number covers both; anything else gives 0.
double number(const json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_number() ? it->get<double>() : 0;
}

// A whole number in range, else 0.
template <typename T>
T whole(const json& node, const char* key) {
  // Unsigned JSON values go through the first branch, so one above INT64_MAX is never converted to
  // a signed value. Example for uint32_t: 4294967296 exceeds the maximum and gives 0, and -1 is
  // below the minimum of 0 and also gives 0.
  auto it = node.find(key);
  if (it == node.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    return value <= static_cast<uint64_t>(std::numeric_limits<T>::max()) ? static_cast<T>(value) : 0;
  }
  const auto value = it->get<int64_t>();
  return value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                 value <= static_cast<int64_t>(std::numeric_limits<T>::max())
             ? static_cast<T>(value)
             : 0;
}

bool flag(const json& node, const char* key) {
  auto it = node.find(key);
  return it != node.end() && it->is_boolean() && it->get<bool>();
}

// Outputs, workspaces and containers without an integer pid are not views, but collect still
// descends into them.
bool isView(const json& node) {
  const std::string type = text(node, "type");
  auto pid = node.find("pid");
  return (type == "con" || type == "floating_con") && pid != node.end() && pid->is_number_integer();
}

SwayView viewOf(const json& node, bool floating, bool scratchpad) {
  SwayView view;
  view.id = whole<uint32_t>(node, "id");
  view.pid = whole<int32_t>(node, "pid");
  view.title = text(node, "name");
  view.appId = text(node, "app_id");
  view.xwayland = text(node, "shell") == "xwayland";
  // Falls back to the X11 class and marks the view as Xwayland whenever window_properties is an
  // object, even if that object has no class, in which case appId stays empty.
  if (view.appId.empty()) {
    if (auto properties = node.find("window_properties"); properties != node.end() && properties->is_object()) {
      view.appId = text(*properties, "class");
      view.xwayland = true;
    }
  }
  // Without a rect object, the frame keeps Rect's default value.
  if (auto rect = node.find("rect"); rect != node.end() && rect->is_object()) {
    view.frame = Rect(number(*rect, "x"), number(*rect, "y"), number(*rect, "width"), number(*rect, "height"));
  }
  view.visible = flag(node, "visible");
  view.focused = flag(node, "focused");
  view.floating = floating;
  view.scratchpad = scratchpad;
  return view;
}

void collect(const json& node, bool floating, bool scratchpad, std::vector<SwayView>& views) {
  if (!node.is_object()) return;
  // The scratchpad flag is a by-value parameter, so it marks only this workspace's subtree.
  if (text(node, "type") == "workspace" && text(node, "name") == kScratchpad) scratchpad = true;
  if (isView(node)) views.push_back(viewOf(node, floating, scratchpad));
  // A view may hold no children; a split container holds views.
  for (const char* key : {"nodes", "floating_nodes"}) {
    auto children = node.find(key);
    if (children == node.end() || !children->is_array()) continue;
    // Tiled children of a floating container stay floating, because the flag is ORed with the
    // parent's.
    const bool floatingChildren = floating || std::string_view(key) == "floating_nodes";
    for (const json& child : *children) collect(child, floatingChildren, scratchpad, views);
  }
}

}  // namespace

std::optional<std::vector<SwayView>> parseSwayTree(std::string_view reply) {
  // With exceptions disabled, a syntax error yields a discarded value instead of throwing.
  json tree = json::parse(reply, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  std::vector<SwayView> views;
  collect(tree, false, false, views);
  // A valid tree with no views gives an empty vector, not nullopt.
  return views;
}

void addSwayWindows(const std::vector<SwayView>& views, bool onScreenWindowsOnly,
                    std::string (*processName)(int32_t pid), ShareableContent& content) {
  // Owners are deduplicated by pid. A view with pid 0 or below never lists an owner, and its
  // window gets no owningApplication.
  std::unordered_set<int32_t> listedOwners;
  for (const SwayView& view : views) {
    RunningApplication owner;
    owner.processID = view.pid;
    owner.bundleIdentifier = view.appId;
    // The name is the app id when present. Otherwise it comes from processName(pid), or is left
    // empty when no callback is given. bundleIdentifier stays the app id even when the name comes
    // from the pid.
    owner.applicationName = !view.appId.empty() || !processName ? view.appId : processName(view.pid);
    // The owner runs whatever becomes of its window: on another workspace
    // or in the scratchpad it is still a running application.
    if (view.pid > 0 && listedOwners.insert(view.pid).second) content.applications.push_back(owner);
    // This filter comes after the owner is listed, so owners of hidden windows still appear among
    // the applications.
    if (onScreenWindowsOnly && !view.visible) continue;
    CaptureWindow window;
    window.windowID = view.id;
    if (!view.title.empty()) window.title = view.title;
    window.frame = view.frame;
    window.isOnScreen = view.visible;
    window.windowLayer = 0;
    if (view.pid > 0) window.owningApplication = owner;
    content.windows.push_back(std::move(window));
  }
}

}  // namespace platform::wayland
