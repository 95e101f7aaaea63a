// norvia-emulate's control channel: a Unix stream socket on which a running test sends commands, one per
// line (each ending with a newline), and gets one reply line for each. One thread serves every connection;
// a peer cannot stall it or make it grow: lines are bounded, connections are few, idle ones are closed, and
// replies are sent without waiting (a peer that does not read them loses its connection).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace emulate {

class ControlSocket {
 public:
  // Gives the reply line (without newline) to one command line (without newline).
  using Handler = std::function<std::string(const std::string& line)>;

  static constexpr size_t kMaxLineBytes = 256;   // longer lines get an error, and the connection is closed
  static constexpr int kMaxConnections = 16;     // further ones get an error at once
  static constexpr int kIdleSeconds = 30;        // a connection that sends nothing this long is closed

  // Listens on `path`, a socket file that this makes with mode 0600 and that must not exist yet, and
  // serves until destroyed. Throws std::runtime_error when it cannot listen.
  ControlSocket(std::string path, Handler handler);
  // Stops serving, closes every connection and removes the socket file.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  const std::string& path() const { return path_; }

 private:
  void serve();

  const std::string path_;
  const Handler handler_;
  int listener_ = -1;
  int stopRead_ = -1, stopWrite_ = -1;  // a pipe: a byte written stops the thread
  std::thread thread_;
};

}  // namespace emulate
