/*
 * Drives the desktop portal's ScreenCast interface over the session bus with sdbus-c++. connect
 * opens the connection, watches the portal's bus name and reads the interface's version, source
 * types and cursor modes. start runs CreateSession, SelectSources and Start in that order, each
 * through request(). request() subscribes to the Response signal and then pumps the connection in
 * processUntil until an answer, an end reason, the deadline or an interrupt arrives. After start,
 * openPipeWireRemote hands out the PipeWire descriptor, watch pumps the same connection on a
 * thread to report the session's end once, and close stops that thread and closes the session.
 */
#include "platform/wayland/ScreenCastPortal.h"

#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace platform::wayland {

namespace {

const char* const kPortalName = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kScreenCast = "org.freedesktop.portal.ScreenCast";
const char* const kRequest = "org.freedesktop.portal.Request";
const char* const kSession = "org.freedesktop.portal.Session";
// request() treats this error name as a possible rejection of the offered restore token.
const char* const kInvalidArgument = "org.freedesktop.portal.Error.InvalidArgument";

using Options = std::map<std::string, sdbus::Variant>;
using StreamEntry = sdbus::Struct<uint32_t, std::map<std::string, sdbus::Variant>>;

// Response codes of org.freedesktop.portal.Request.
constexpr uint32_t kResponseSuccess = 0;
// Any other non-zero code is treated as a refusal, not a decline.
constexpr uint32_t kResponseCancelled = 1;

// Falls back to the error's name when it carries no message.
std::string describe(const sdbus::Error& error) {
  const std::string& message = error.getMessage();
  return message.empty() ? error.getName() : message;
}

template <typename T>
std::optional<T> read(const Options& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  try {
    return it->second.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

// A failure that is neither a token rejection nor marked as denied permission.
PortalError plain(std::string description) { return PortalError{Error{std::move(description)}, false}; }

}  // namespace

// The code and results of one Request's Response signal.
struct ScreenCastSession::Answer {
  uint32_t code = 0;
  Options results;
};

Result<std::unique_ptr<ScreenCastSession>> ScreenCastSession::connect() {
  std::unique_ptr<ScreenCastSession> session(new ScreenCastSession());
  // processUntil polls this descriptor alongside the bus, and interrupt and close write to it to
  // wake that poll. It is non-blocking, so those writes never wait.
  session->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (session->wakeFd_ < 0) return Error{"The screen-cast portal cannot be used (no event descriptor)."};
  try {
    session->connection_ = sdbus::createSessionBusConnection();
    session->portal_ = sdbus::createProxy(*session->connection_, kPortalName, kPortalPath);
    session->portal_->finishRegistration();
    session->bus_ = sdbus::createProxy(*session->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    ScreenCastSession* self = session.get();
    session->bus_->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([self](const std::string& name, const std::string&, const std::string& newOwner) {
          // An empty new owner means the portal left the bus. Only the first end reason is kept.
          if (name == kPortalName && newOwner.empty() && !self->endReason_) {
            self->endReason_ = "The desktop portal left the session bus.";
          }
        });
    session->bus_->finishRegistration();
    std::string owner;
    // This throws when the portal has no owner on the bus, and the outer catch reports that the
    // portal cannot be reached.
    session->bus_->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(kPortalName)).storeResultsTo(owner);
    session->portalOwner_ = owner;
    // Each property is read on its own, and one that is missing or of another type becomes 0.
    try {
      sdbus::Variant version = session->portal_->getProperty("version").onInterface(kScreenCast);
      session->version_ = version.get<uint32_t>();
    } catch (const sdbus::Error&) {
      session->version_ = 0;
    }
    try {
      sdbus::Variant types = session->portal_->getProperty("AvailableSourceTypes").onInterface(kScreenCast);
      session->sourceTypes_ = types.get<uint32_t>();
    } catch (const sdbus::Error&) {
      session->sourceTypes_ = 0;
    }
    try {
      sdbus::Variant modes = session->portal_->getProperty("AvailableCursorModes").onInterface(kScreenCast);
      session->cursorModes_ = modes.get<uint32_t>();
    } catch (const sdbus::Error&) {
      session->cursorModes_ = 0;
    }
  } catch (const sdbus::Error& error) {
    return Error{"The desktop portal cannot be reached on the session bus (" + describe(error) + ")."};
  }
  // A version of 0 means the ScreenCast version property could not be read.
  if (session->version_ == 0) return Error{"The desktop portal offers no screen casting."};
  return session;
}

// close() joins the watcher thread first, so no thread pumps the connection while the proxies and
// the connection are reset; the eventfd is closed last.
ScreenCastSession::~ScreenCastSession() {
  close();
  session_.reset();
  bus_.reset();
  portal_.reset();
  connection_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The flag is checked by processUntil after each pump, and the eventfd write wakes a poll that is
// already waiting.
void ScreenCastSession::interrupt() {
  interrupted_.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
}

std::optional<Error> ScreenCastSession::processUntil(const std::function<bool()>& done,
                                                     std::chrono::steady_clock::time_point deadline) {
  while (true) {
    try {
      // Pending bus work is drained first, and done() is checked after each item, so the wait ends
      // as soon as the awaited signal has been handled.
      while (connection_->processPendingRequest()) {
        if (done()) return std::nullopt;
      }
    } catch (const sdbus::Error& error) {
      return Error{"The connection to the session bus broke (" + describe(error) + ")."};
    }
    if (done()) return std::nullopt;
    // Both interrupt and close end the wait with interrupted set, and watchLoop does not report an
    // interrupted wait as the session's end.
    if (interrupted_.load() || closing_.load()) {
      Error error{"The wait for the desktop portal was interrupted."};
      error.interrupted = true;
      return error;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error{"The desktop portal did not answer in time."};
    sdbus::IConnection::PollData data = connection_->getEventLoopPollData();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (std::optional<std::chrono::microseconds> busTimeout = data.getRelativeTimeout()) {
      // The bus's own timeout is rounded up to whole milliseconds: 1500 µs plus 999 is 2499 µs,
      // which is 2 ms.
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*busTimeout + std::chrono::microseconds(999)));
    }
    pollfd fds[2] = {{data.fd, data.events, 0}, {wakeFd_, POLLIN, 0}};
    // The wait is capped at 60000 ms, so the loop wakes at least once a minute and checks its
    // conditions again.
    const int timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60000));
    // An EINTR simply runs the loop again.
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) return Error{"The session bus cannot be waited on."};
    // A hangup or error on the bus descriptor ends the wait, whatever the deadline.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      return Error{"The connection to the session bus broke."};
    }
  }
}

PortalResult<ScreenCastSession::Answer> ScreenCastSession::request(
    const std::string& method, const std::optional<std::string>&, const std::function<void(std::string& token)>& call,
    std::chrono::milliseconds timeout) {
  // Each handle token is unique within the process: process id 4321 on the third request gives
  // "tesmar4321_3".
  std::string token = "tesmar" + std::to_string(getpid()) + "_" + std::to_string(++tokenCounter_);
  std::string sender = connection_->getUniqueName();
  // The Request object path uses the unique bus name without its colon and with dots as
  // underscores, so ":1.42" becomes "1_42".
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;

  std::optional<Answer> answer;
  std::unique_ptr<sdbus::IProxy> requestProxy;
  try {
    // Subscribed before the call, so the answer cannot pass unseen.
    requestProxy = sdbus::createProxy(*connection_, kPortalName, path);
    // requestProxy and answer both live until this function returns, and the handler runs only
    // while processUntil below pumps the connection.
    requestProxy->uponSignal("Response").onInterface(kRequest).call([&answer](uint32_t code, const Options& results) {
      answer = Answer{code, results};
    });
    requestProxy->finishRegistration();
    call(token);
  } catch (const sdbus::Error& error) {
    PortalError failure = plain("The desktop portal refused " + method + " (" + describe(error) + ").");
    // An InvalidArgument error flags a possibly rejected token; start keeps that flag only when a
    // token was offered.
    failure.tokenRejected = error.getName() == kInvalidArgument;
    return {std::nullopt, failure};
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The wait ends on an answer or on an end reason set by the bus-name or Closed handlers.
  if (std::optional<Error> error = processUntil([&] { return answer.has_value() || endReason_.has_value(); }, deadline)) {
    return {std::nullopt, PortalError{*error, false}};
  }
  // No answer but an end reason means the portal or the session went away during the wait.
  if (!answer) return {std::nullopt, plain(*endReason_)};
  return {std::move(answer), PortalError{}};
}

PortalResult<ScreenCastStart> ScreenCastSession::start(const ScreenCastRequest& ask) {
  // CreateSession.
  PortalResult<Answer> created = request(
      "CreateSession", std::nullopt,
      [this](std::string& token) {
        // The same token serves as both the request handle token and the session handle token.
        Options options{{"handle_token", sdbus::Variant(token)}, {"session_handle_token", sdbus::Variant(token)}};
        sdbus::ObjectPath handle;
        portal_->callMethod("CreateSession").onInterface(kScreenCast).withArguments(options).storeResultsTo(handle);
      },
      ask.answerTimeout);
  if (!created.ok()) return {std::nullopt, created.failure};
  if (created.value->code != kResponseSuccess) return {std::nullopt, plain("The desktop refused a screen-cast session.")};
  // session_handle is accepted either as a string or as an object path.
  std::optional<std::string> handle = read<std::string>(created.value->results, "session_handle");
  if (!handle) {
    if (auto path = read<sdbus::ObjectPath>(created.value->results, "session_handle")) handle = *path;
  }
  if (!handle) return {std::nullopt, plain("The desktop portal gave no screen-cast session.")};
  sessionHandle_ = *handle;
  try {
    session_ = sdbus::createProxy(*connection_, kPortalName, sessionHandle_);
    // The Closed signal sets endReason_, which ends both pending requests and the watcher's wait.
    session_->uponSignal("Closed").onInterface(kSession).call([this](const Options&) {
      if (!endReason_) endReason_ = "The desktop closed the screen-cast session.";
    });
    session_->finishRegistration();
  } catch (const sdbus::Error& error) {
    return {std::nullopt, plain("The screen-cast session cannot be watched (" + describe(error) + ").")};
  }

  // SelectSources: the sources asked for, the cursor as asked, a grant kept
  // until revoked.
  const bool offeredToken = ask.restoreToken.has_value() && !ask.restoreToken->empty();
  PortalResult<Answer> selected = request(
      "SelectSources", sessionHandle_,
      [&](std::string& token) {
        Options options{{"handle_token", sdbus::Variant(token)},
                        {"types", sdbus::Variant(ask.sourceTypes)},
                        {"multiple", sdbus::Variant(false)}};
        // The cursor mode asked for when offered, else none (the portal's
        // default): the portal refuses a mode it does not offer.
        if (version_ >= 2 && (cursorModes_ & ask.cursorMode) != 0) options["cursor_mode"] = sdbus::Variant(ask.cursorMode);
        // persist_mode and restore_token are sent only from version 4 on; older portals receive
        // neither.
        if (version_ >= 4) {
          options["persist_mode"] = sdbus::Variant(ask.persistMode);
          if (offeredToken) options["restore_token"] = sdbus::Variant(*ask.restoreToken);
        }
        sdbus::ObjectPath requestHandle;
        portal_->callMethod("SelectSources")
            .onInterface(kScreenCast)
            .withArguments(sdbus::ObjectPath(sessionHandle_), options)
            .storeResultsTo(requestHandle);
      },
      ask.answerTimeout);
  if (!selected.ok()) {
    PortalError failure = selected.failure;
    // Invalid arguments count as a rejected token only when a token was sent, and then also as
    // denied permission.
    failure.tokenRejected = failure.tokenRejected && offeredToken;
    if (failure.tokenRejected) failure.error.permissionDenied = true;
    return {std::nullopt, failure};
  }
  if (selected.value->code != kResponseSuccess) {
    PortalError failure = plain(selected.value->code == kResponseCancelled ? "The screen-cast selection was declined."
                                                                           : "The desktop refused the screen-cast selection.");
    // A cancelled selection counts as denied, and with an offered token also as a rejected token.
    failure.error.permissionDenied = selected.value->code == kResponseCancelled;
    failure.tokenRejected = offeredToken && failure.error.permissionDenied;
    return {std::nullopt, failure};
  }

  // Start: the dialog, unless the token stands in for it.
  PortalResult<Answer> startedAnswer = request(
      "Start", sessionHandle_,
      [&](std::string& token) {
        Options options{{"handle_token", sdbus::Variant(token)}};
        sdbus::ObjectPath requestHandle;
        // The empty string is Start's parent-window argument.
        portal_->callMethod("Start")
            .onInterface(kScreenCast)
            .withArguments(sdbus::ObjectPath(sessionHandle_), std::string(), options)
            .storeResultsTo(requestHandle);
      },
      ask.answerTimeout);
  if (!startedAnswer.ok()) return {std::nullopt, startedAnswer.failure};
  if (startedAnswer.value->code != kResponseSuccess) {
    const bool declined = startedAnswer.value->code == kResponseCancelled;
    PortalError failure = plain(declined ? "The person at the desktop declined the screen cast."
                                         : "The desktop could not start the screen cast.");
    failure.error.permissionDenied = declined;
    failure.tokenRejected = offeredToken && declined;
    return {std::nullopt, failure};
  }

  ScreenCastStart started;
  // restore_token is present only when the portal issued a new one.
  started.restoreToken = read<std::string>(startedAnswer.value->results, "restore_token");
  // Each stream entry is a node id with properties; position, size and source_type are each
  // optional and stay unset when missing or of another type.
  if (auto streams = read<std::vector<StreamEntry>>(startedAnswer.value->results, "streams")) {
    for (const StreamEntry& entry : *streams) {
      PortalStream stream;
      stream.nodeId = entry.get<0>();
      const Options& properties = entry.get<1>();
      if (auto position = read<sdbus::Struct<int32_t, int32_t>>(properties, "position")) {
        stream.position = Point{static_cast<double>(position->get<0>()), static_cast<double>(position->get<1>())};
      }
      if (auto size = read<sdbus::Struct<int32_t, int32_t>>(properties, "size")) {
        stream.size = Size{static_cast<double>(size->get<0>()), static_cast<double>(size->get<1>())};
      }
      stream.sourceType = read<uint32_t>(properties, "source_type");
      started.streams.push_back(stream);
    }
  }
  // Success requires at least one stream.
  if (started.streams.empty()) return {std::nullopt, plain("The desktop shared no screen.")};
  return {std::move(started), PortalError{}};
}

Result<int> ScreenCastSession::openPipeWireRemote() {
  try {
    sdbus::UnixFd fd;
    portal_->callMethod("OpenPipeWireRemote")
        .onInterface(kScreenCast)
        .withArguments(sdbus::ObjectPath(sessionHandle_), Options{})
        .storeResultsTo(fd);
    // release() takes the descriptor out of the UnixFd so that it stays open, and the caller then
    // owns it.
    const int owned = fd.release();
    if (owned < 0) return Error{"The desktop portal gave no PipeWire connection."};
    return owned;
  } catch (const sdbus::Error& error) {
    return Error{"The desktop portal gave no PipeWire connection (" + describe(error) + ")."};
  }
}

void ScreenCastSession::watch(std::function<void(const std::string& reason)> ended) {
  // A second watch, or a watch after close, is ignored.
  if (watcher_.joinable() || closing_.load()) return;
  ended_ = std::move(ended);
  // If the session already ended, the end is reported at once on the caller's thread, and no
  // thread starts.
  if (endReason_) {
    reportEnd(*endReason_);
    return;
  }
  watcher_ = std::thread([this] { watchLoop(); });
}

void ScreenCastSession::watchLoop() {
  // With no deadline, this waits until an end reason appears, a close or interrupt arrives, or the
  // bus fails.
  std::optional<Error> error = processUntil([this] { return endReason_.has_value(); },
                                            std::chrono::steady_clock::time_point::max());
  // After close, nothing is reported.
  if (closing_.load()) return;
  if (endReason_) {
    reportEnd(*endReason_);
  } else if (error && !error->interrupted) {
    reportEnd(error->description);
  }
}

void ScreenCastSession::reportEnd(const std::string& reason) {
  // endReported_ lets the callback run at most once, whichever thread reports first.
  if (closing_.load() || endReported_.exchange(true)) return;
  if (ended_) ended_(reason);
}

void ScreenCastSession::close() {
  // Only the first close does anything.
  if (closing_.exchange(true)) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
  // The watcher is joined before the Close call, so that thread no longer pumps the connection
  // this call uses.
  if (watcher_.joinable()) watcher_.join();
  // Close is sent only for a session that is not already known to have ended.
  if (session_ && !endReason_) {
    try {
      sdbus::MethodCall call = session_->createMethodCall(kSession, "Close");
      // The timeout is given in microseconds, so the call waits half a second at most.
      session_->callMethod(call, 500000);
    } catch (const sdbus::Error&) {
      // The session ends with the connection anyway.
    }
  }
}

}  // namespace platform::wayland
