#pragma once
// A private session bus (dbus-daemon) and a recording notification server on
// it (tests/support/notification_server.py on Debian's python3-dbus).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelto::test {

class PrivateBus {
 public:
  // `set_env`: this process's DBUS_SESSION_BUS_ADDRESS names the bus for the
  // object's life.
  explicit PrivateBus(bool set_env = true);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  bool set_env_ = false;
  std::optional<std::string> old_;
};

class NotificationRecorder {
 public:
  // Answers GetCapabilities with `caps`.
  NotificationRecorder(const PrivateBus& bus, std::vector<std::string> caps);
  // The arguments of every Notify so far, one object each.
  std::vector<nlohmann::json> calls() const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace zelto::test
