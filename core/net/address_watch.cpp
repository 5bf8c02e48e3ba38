#include "core/net/address_watch.hpp"

#include <cerrno>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/util/os_error.hpp"

namespace zelto::lan {

AddressWatch::AddressWatch(std::function<void()> changed, std::chrono::milliseconds settle)
    : changed_(std::move(changed)), settle_(settle) {
  socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (socket_ < 0) {
    error_ = "netlink: " + os_error_text(errno);
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    error_ = "netlink: " + os_error_text(errno);
    return;
  }
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) {
    error_ = "eventfd: " + os_error_text(errno);
    return;
  }
  thread_ = std::thread([this] { run(); });
}

AddressWatch::~AddressWatch() {
  if (stop_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (stop_ >= 0) ::close(stop_);
  if (socket_ >= 0) ::close(socket_);
}

bool AddressWatch::drain() const {
  bool any = false;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(socket_, buf, sizeof buf, 0);
    if (n > 0) {
      any = true;
      continue;
    }
    // ENOBUFS: the kernel dropped announcements for a full queue; something
    // changed all the same.
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

void AddressWatch::run() {
  pollfd fds[2] = {{stop_, POLLIN, 0}, {socket_, POLLIN, 0}};
  // -1: waiting for the first announcement of a burst; else the settle time.
  int wait_ms = -1;
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (ready > 0) {
      if (drain()) {
        wait_ms = static_cast<int>(settle_.count());
      } else if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return;  // a socket that only fails would wake this loop for ever
      }
      continue;
    }
    // Quiet for the settle time after a burst.
    wait_ms = -1;
    if (changed_) changed_();
  }
}

}  // namespace zelto::lan
