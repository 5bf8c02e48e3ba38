#pragma once
// Changes of this PC's IPv4 addresses as the kernel announces them over
// rtnetlink (the RTMGRP_IPV4_IFADDR group: an address added or removed, as
// when Wi-Fi connects after login). One thread waits for the announcements;
// a burst of them (DHCP, a link coming up) is told once, after it has been
// quiet for the settle time. Nothing is polled.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace zelto::lan {

class AddressWatch {
 public:
  // Starts watching; `changed` runs on the watch's own thread. Without a
  // netlink socket (error() says why) no thread runs and nothing is told.
  explicit AddressWatch(std::function<void()> changed,
                        std::chrono::milliseconds settle = std::chrono::milliseconds(300));
  // Ends the thread at once (also within a settle wait) and joins it; a
  // `changed` under way is waited for.
  ~AddressWatch();
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  bool watching() const { return thread_.joinable(); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void run();
  // Reads every announcement waiting on the socket; false when none was there.
  bool drain() const;

  std::function<void()> changed_;
  std::chrono::milliseconds settle_;
  int socket_ = -1;
  int stop_ = -1;  // eventfd, readable once the watch ends
  std::optional<std::string> error_;
  std::thread thread_;
};

}  // namespace zelto::lan
