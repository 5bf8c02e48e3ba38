/*
 * Implements blocking frame I/O on non-blocking sockets: each call turns its timeout into one
 * steady-clock deadline, and wait_ready polls before every recv, send or pending connect, throwing
 * TimedOut once the deadline passes. Frame readers read a four-byte length, check it before
 * allocating, then read the body in the time left.
 */
#include "core/protocol/blocking_io.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/util/os_error.hpp"

namespace zelto::proto::blocking {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes.
void wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // The time left is recomputed on each pass, so an EINTR retry waits only for what remains;
    // duration_cast truncates, so under a millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) throw TimedOut();
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return;
    if (r == 0) throw TimedOut();
    if (errno != EINTR) throw Error(os_error_text(errno));
  }
}

}  // namespace

int connect_tcp(const std::string& host, std::uint16_t port, Millis timeout, const std::string& source) {
  // Time spent resolving and on earlier addresses comes off the limit left for later ones.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) throw Error(std::string("failed to resolve ") + host + ": " + ::gai_strerror(rc));
  std::string last_error = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = os_error_text(errno);
      continue;
    }
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      // A source address works only with IPv4 destinations; an IPv6 result, an unparsable source
      // or a failed bind skips that address.
      if (ai->ai_family != AF_INET || ::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        last_error = "cannot connect from " + source;
        ::close(fd);
        continue;
      }
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      try {
        // A timeout or poll failure ends the whole attempt: the socket and address list are freed
        // and no further address is tried.
        wait_ready(fd, POLLOUT, deadline);
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
        // errno is set from SO_ERROR so the os_error_text call below reports the connection's own
        // failure.
        errno = err;
      } catch (...) {
        ::close(fd);
        ::freeaddrinfo(res);
        throw;
      }
    }
    if (r == 0) {
      ::freeaddrinfo(res);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last_error = os_error_text(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  throw Error(last_error);
}

void read_exact(int fd, std::uint8_t* data, std::size_t n, Millis timeout, bool in_body) {
  const auto deadline = Clock::now() + timeout;
  std::size_t got = 0;
  while (got < n) {
    wait_ready(fd, POLLIN, deadline);
    // MSG_DONTWAIT keeps recv from blocking past the deadline; EAGAIN, EWOULDBLOCK and EINTR loop
    // back to wait again.
    ssize_t r = ::recv(fd, data + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      // A zero return is the peer's orderly close: inside the length prefix it reads "unexpected
      // end of file", inside a body "early eof", the same texts the stream readers use.
      throw Error(in_body ? "early eof" : "unexpected end of file");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw Error(os_error_text(errno));
    }
  }
}

void write_all(int fd, const std::uint8_t* data, std::size_t n, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < n) {
    wait_ready(fd, POLLOUT, deadline);
    // MSG_NOSIGNAL makes a closed peer give an EPIPE error here instead of a SIGPIPE signal.
    ssize_t r = ::send(fd, data + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
      sent += static_cast<std::size_t>(r);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw Error(os_error_text(errno));
    }
  }
}

json::Value read_plain_frame(int fd, Millis timeout, std::uint32_t limit) {
  const auto deadline = Clock::now() + timeout;
  auto left = [&] { return std::chrono::duration_cast<Millis>(deadline - Clock::now()); };
  std::uint8_t len[4];
  read_exact(fd, len, 4, timeout, false);
  std::uint32_t n = read_be32(len);
  check_plain_length(n, limit);
  Bytes body(n);
  // The body gets only what is left of the one timeout; a zero-length body reads nothing and so
  // cannot time out.
  read_exact(fd, body.data(), n, left(), true);
  return decode_plain_body(body);
}

void write_plain_frame(int fd, const json::Value& v, Millis timeout) {
  Bytes frame = encode_plain_frame(v);
  write_all(fd, frame.data(), frame.size(), timeout);
}

WireMessage read_frame(int fd, SealedDirection& dir, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  auto left = [&] { return std::chrono::duration_cast<Millis>(deadline - Clock::now()); };
  std::uint8_t len[4];
  read_exact(fd, len, 4, timeout, false);
  std::uint32_t n = read_be32(len);
  check_sealed_length(n);
  Bytes record(n);
  read_exact(fd, record.data(), n, left(), true);
  // Opening advances the direction's counter even when the record fails.
  return dir.open_message(record);
}

void write_frame(int fd, SealedDirection& dir, const WireMessage& m, Millis timeout) {
  Bytes frame = dir.frame_for(m);
  write_all(fd, frame.data(), frame.size(), timeout);
}

}  // namespace zelto::proto::blocking
