/*
 * Reads sway's window layout over its IPC socket. readSwayViews connects without blocking to the
 * socket named by SWAYSOCK, sends a GET_TREE header with an empty payload, reads the reply header
 * and then the payload, and hands the payload to parseSwayTree. A single deadline, taken from
 * `timeout` before connecting, bounds all waiting on the socket: connect, send and both receives.
 * The Socket wrapper closes the descriptor on every return path. processName reads a process's
 * name from /proc.
 */
#include "platform/wayland/SwayIpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform::wayland {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// The six magic bytes, then a 32-bit length and a 32-bit type: 6 + 8 = 14 bytes.
constexpr size_t kHeaderSize = sizeof kMagic + 8;
constexpr uint32_t kGetTree = 4;
// A tree of thousands of windows is a few megabytes; anything far larger is
// not an answer.
constexpr uint32_t kLargestReply = 64u << 20;

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it when it is not negative, so a failed ::socket() (-1) closes
// nothing. Copying is deleted so that it is closed only once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on `fd` until the deadline; false when it passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Recomputed on each pass, so polls interrupted by EINTR do not stretch the wait. With under 1
    // ms left it rounds down to 0 and counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool sendAll(int fd, const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!waitFor(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool receiveAll(int fd, char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!waitFor(fd, POLLIN, deadline)) return false;
    const ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A return of 0 means the peer closed before all `size` bytes came, which is a failure.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::vector<SwayView>> readSwayViews(std::chrono::milliseconds timeout) {
  const char* path = std::getenv("SWAYSOCK");
  if (path == nullptr || *path == '\0') return Error{"The desktop names no sway IPC socket (SWAYSOCK)."};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path of exactly its size is refused.
  if (std::strlen(path) >= sizeof address.sun_path) return Error{"The sway IPC socket's path is too long."};
  std::strcpy(address.sun_path, path);
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return Error{"No socket for sway's IPC can be made."};
  const auto deadline = Clock::now() + timeout;
  // On a nonblocking socket connect may return at once with EINPROGRESS or EAGAIN. The outcome is
  // then read from SO_ERROR once the socket is writable.
  if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Error{"sway's IPC socket cannot be reached."};
    int failure = 0;
    socklen_t length = sizeof failure;
    if (!waitFor(socket.fd(), POLLOUT, deadline) ||
        getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
      return Error{"sway's IPC socket cannot be reached."};
    }
  }

  char header[kHeaderSize];
  const uint32_t empty = 0;
  std::memcpy(header, kMagic, sizeof kMagic);
  // The payload length is 0, and both fields are in native byte order.
  std::memcpy(header + sizeof kMagic, &empty, 4);
  std::memcpy(header + sizeof kMagic + 4, &kGetTree, 4);
  if (!sendAll(socket.fd(), header, sizeof header, deadline)) return Error{"sway's IPC socket took no request."};

  if (!receiveAll(socket.fd(), header, sizeof header, deadline)) return Error{"sway's IPC socket gave no answer."};
  uint32_t length = 0, type = 0;
  std::memcpy(&length, header + sizeof kMagic, 4);
  std::memcpy(&type, header + sizeof kMagic + 4, 4);
  // The length is capped before the string is allocated.
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || type != kGetTree || length > kLargestReply) {
    return Error{"sway's IPC socket answered something else than the tree."};
  }
  std::string reply(length, '\0');
  if (!receiveAll(socket.fd(), reply.data(), reply.size(), deadline)) return Error{"sway's IPC answer was cut short."};
  std::optional<std::vector<SwayView>> views = parseSwayTree(reply);
  if (!views) return Error{"sway's IPC answer is not a layout tree."};
  return std::move(*views);
}

std::string processName(int32_t pid) {
  // When the file cannot be opened, getline fails and the name stays empty. getline drops comm's
  // trailing newline.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace platform::wayland
