/*
 * Runs a private dbus-daemon and a Python notification server as child processes. The bus address
 * is taken from the daemon's stderr and passed into the server's environment. It can also replace
 * this process's DBUS_SESSION_BUS_ADDRESS until the bus object is destroyed. The server records
 * each Notify call as a JSON line, which is read back here.
 */
#include "tests/support/notify_bus.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/util/error.hpp"

namespace zelto::test {

PrivateBus::PrivateBus(bool set_env) : set_env_(set_env) {
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=2"});
  // --print-address=2 makes the daemon write its address to stderr. The first whole line is taken,
  // checking every 10 ms for up to 1000 tries (about 10 s).
  for (int i = 0; i < 1000 && address_.empty(); ++i) {
    std::string err = daemon_->err_so_far();
    if (auto nl = err.find('\n'); nl != std::string::npos) address_ = err.substr(0, nl);
    if (address_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (address_.empty()) throw Error("dbus-daemon did not start: " + daemon_->err_so_far());
  if (!set_env_) return;
  // The previous value is kept so the destructor can restore it. If there was no previous value,
  // the destructor unsets the variable instead.
  if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_ = v;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (!set_env_) return;
  if (old_)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

NotificationRecorder::NotificationRecorder(const PrivateBus& bus, std::vector<std::string> caps) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(ZELTO_SOURCE_DIR) + "/tests/support/notification_server.py",
                                   (dir_ / "record").string()};
  argv.insert(argv.end(), caps.begin(), caps.end());
  child_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  // Python's start on a loaded machine: a generous minute.
  for (int i = 0; i < 6000 && child_->err_so_far().find("ready") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (child_->err_so_far().find("ready") == std::string::npos)
    throw Error("notification server: " + child_->err_so_far());
}

std::vector<nlohmann::json> NotificationRecorder::calls() const {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir_ / "record", ec)) return out;
  // The server may be writing a line right now: only whole lines count.
  std::string text = read_file(dir_ / "record");
  // Cuts the text after its last newline. For example, "a\nb" keeps only "a\n", and text with no
  // newline at all becomes empty.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace zelto::test
