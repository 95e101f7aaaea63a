#include "ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace emulate {
namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

struct Connection {
  int fd;
  std::string pending;  // bytes of a line not ended yet
  Clock::time_point lastHeard;
};

// Sends the whole reply without waiting; false when the peer does not take it (gone, or not reading).
bool sendLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  ssize_t sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent == static_cast<ssize_t>(line.size());
}

}  // namespace

ControlSocket::ControlSocket(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof address.sun_path)
    throw std::runtime_error("the control socket's path \"" + path_ + "\" has " + std::to_string(path_.size()) +
                             " bytes; a Unix socket's path has 1 to " + std::to_string(sizeof address.sun_path - 1));
  std::memcpy(address.sun_path, path_.c_str(), path_.size());

  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw systemError("cannot make the control socket");
  mode_t oldMask = umask(0177);  // the socket file is made 0600: only this user may connect
  int bound = bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bindErrno = errno;
  umask(oldMask);
  if (bound != 0) {
    close(listener_);
    errno = bindErrno;
    throw systemError("cannot make the control socket " + path_);
  }
  int pipeFds[2];
  if (listen(listener_, kMaxConnections) != 0 || pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::runtime_error error = systemError("cannot listen on the control socket " + path_);
    close(listener_);
    unlink(path_.c_str());
    throw error;
  }
  stopRead_ = pipeFds[0];
  stopWrite_ = pipeFds[1];
  thread_ = std::thread([this] { serve(); });
}

ControlSocket::~ControlSocket() {
  char stop = 1;
  while (write(stopWrite_, &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(stopRead_);
  close(stopWrite_);
  close(listener_);
  unlink(path_.c_str());
}

void ControlSocket::serve() {
  std::vector<Connection> connections;
  auto drop = [&](size_t index) {
    close(connections[index].fd);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
  };
  while (true) {
    std::vector<pollfd> fds{{stopRead_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Connection& connection : connections) fds.push_back({connection.fd, POLLIN, 0});
    // Wakes at least once a second to close idle connections.
    if (poll(fds.data(), fds.size(), 1000) < 0) {
      if (errno == EINTR) continue;
      return;  // cannot happen with valid descriptors; the command goes on without the channel
    }
    if (fds[0].revents != 0) break;

    // Each connection's lines, in order; a connection is dropped on its end, a failed reply, a line too long.
    Clock::time_point now = Clock::now();
    for (size_t i = connections.size(); i-- > 0;) {
      Connection& connection = connections[i];
      short events = fds[i + 2].revents;
      if (events == 0) {
        if (now - connection.lastHeard > std::chrono::seconds(kIdleSeconds)) drop(i);
        continue;
      }
      char buffer[512];
      ssize_t count = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (count <= 0) {  // the peer is done (a line it did not end is dropped), or the connection failed
        drop(i);
        continue;
      }
      connection.lastHeard = now;
      connection.pending.append(buffer, static_cast<size_t>(count));
      bool keep = true, tooLong = false;
      size_t end;
      while (keep && (end = connection.pending.find('\n')) != std::string::npos) {
        if (end > kMaxLineBytes) {
          tooLong = true;
          break;
        }
        std::string line = connection.pending.substr(0, end);
        connection.pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        keep = sendLine(connection.fd, handler_(line));
      }
      if (keep && (tooLong || connection.pending.size() > kMaxLineBytes)) {
        sendLine(connection.fd, "error a line has at most " + std::to_string(kMaxLineBytes) + " bytes");
        keep = false;
      }
      if (!keep) drop(i);
    }

    if (fds[1].revents != 0) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (connections.size() >= static_cast<size_t>(kMaxConnections)) {
          sendLine(fd, "error " + std::to_string(kMaxConnections) + " connections are open already");
          close(fd);
        } else {
          connections.push_back({fd, {}, Clock::now()});
        }
      }
    }
  }
  for (const Connection& connection : connections) close(connection.fd);
}

}  // namespace emulate
