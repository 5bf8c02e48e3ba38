#pragma once
// A one-connection TCP listener on a loopback address for probe tests: it
// accepts one connection, reads the greeting frame, sends a scripted reply and
// then waits for the other side to close.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelto::lan::testing {

// A safety limit for waits that normally end at once; never reached by a passing test.
inline constexpr int HANG_MS = 10000;

inline std::string be32(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}
inline std::string frame(const std::string& body) { return be32(static_cast<std::uint32_t>(body.size())) + body; }

// A TCP socket bound to ip:port (port 0 picks one); -1 when the port is taken.
inline int bound_socket(const std::string& ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad ip " + ip);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Reads up to n bytes, stopping early at the end of the stream or after HANG_MS.
inline std::string read_some(int fd, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, HANG_MS) <= 0) break;
    char buf[4096];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

class Listener {
 public:
  // `reply` is sent after the greeting was read. With `close_at_once` the
  // listener closes right after sending; otherwise it holds the connection
  // until the prober closes it.
  Listener(const std::string& ip, std::string reply, bool close_at_once = false, std::uint16_t port = 0)
      : ip_(ip) {
    fd_ = bound_socket(ip, port);
    if (fd_ < 0) throw std::runtime_error("port taken");
    ::listen(fd_, 4);
    port_ = local_port(fd_);
    thread_ = std::thread([this, reply = std::move(reply), close_at_once] { serve(reply, close_at_once); });
  }
  ~Listener() {
    // Wakes a listener that is still waiting for its connection.
    ::shutdown(fd_, SHUT_RDWR);
    join();
    ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ip() const { return ip_; }

  // Waits for the connection to end; afterwards the fields below are final.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The bytes of the greeting frame the prober sent (empty without a connection).
  const std::string& greeting() const { return greeting_; }
  bool accepted() const { return accepted_; }
  // The prober closed the connection (end of stream or reset) while the
  // listener still held it.
  bool closed_by_prober() const { return closed_by_prober_; }

 private:
  void serve(const std::string& reply, bool close_at_once) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, HANG_MS) <= 0) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    accepted_ = true;
    std::string len = read_some(conn, 4);
    greeting_ = len;
    if (len.size() == 4) {
      auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(len[0])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(len[1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(len[2])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(len[3]));
      greeting_ += read_some(conn, n);
    }
    std::size_t sent = 0;
    while (sent < reply.size()) {
      ssize_t r = ::send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (r <= 0) break;
      sent += static_cast<std::size_t>(r);
    }
    if (!close_at_once) {
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, HANG_MS) > 0) {
        char b;
        ssize_t r = ::recv(conn, &b, 1, 0);
        closed_by_prober_ = r == 0 || (r < 0 && errno == ECONNRESET);
      }
    }
    ::close(conn);
  }

  std::string ip_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string greeting_;
  bool accepted_ = false;
  bool closed_by_prober_ = false;
};

}  // namespace zelto::lan::testing
