/*
 * Plays the radio's side of the helper's socket: the constructor listens, env() names the socket
 * for the helper, accept() takes the connection, and lines then go out through send_line() and
 * come in through next_line(). Received bytes wait in buffer_ until a line feed completes a line.
 * accept() has to come before any line is exchanged.
 */
#include "sim_radio_peer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace palisor::testing {
namespace {

constexpr int kGuardMillis = 60'000;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, kGuardMillis);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

SimRadioPeer::SimRadioPeer() : path_((dir_ / "radio.sock").string()) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most one byte less than sun_path is copied, so the zeroed structure keeps its closing NUL.
  std::memcpy(address.sun_path, path_.data(), std::min(path_.size(), sizeof(address.sun_path) - 1));
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 1) != 0) {
    ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
  }
}

SimRadioPeer::~SimRadioPeer() {
  if (connection_ >= 0) ::close(connection_);
  if (listener_ >= 0) ::close(listener_);
}

std::string SimRadioPeer::env() const { return "PALISOR_BLE_SIM=" + path_; }

bool SimRadioPeer::accept() {
  if (!readable(listener_)) return false;
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_ >= 0;
}

void SimRadioPeer::send_line(const std::string& line) {
  const std::string bytes = line + "\n";
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // send() may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test.
    const ssize_t n = ::send(connection_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "the helper closed the radio socket";
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> SimRadioPeer::next_line() {
  for (;;) {
    // One recv() can bring several lines, so the buffer is searched before the socket is waited
    // on.
    if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    if (connection_ < 0 || !readable(connection_)) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(connection_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace palisor::testing
