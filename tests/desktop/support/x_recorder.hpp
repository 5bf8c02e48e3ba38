#pragma once
// Another program's window on the private X server (tests/support/x_recorder.py):
// what it saw comes back as lines; and openbox as the window manager.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/desktop/support/desktop_session.hpp"
#include "tests/support/child_process.hpp"

namespace zelto::test {

class XRecorder {
 public:
  // Extra options of the script ("--type", "DOCK", "--grab", "v", ...).
  explicit XRecorder(const std::string& title, std::vector<std::string> options = {});
  unsigned long window() const { return window_; }
  pid_t pid() const { return pid_; }
  // Every line so far, "ready ..." left out.
  std::vector<std::string> lines() const;
  // Waits until `line` has been printed (at least `count` times).
  bool wait_line(const std::string& line, std::chrono::milliseconds limit, std::size_t count = 1) const;
  // How many times `line` was printed.
  std::size_t count(const std::string& line) const;

 private:
  std::unique_ptr<ChildProcess> child_;
  unsigned long window_ = 0;
  pid_t pid_ = 0;
};

// openbox with a configuration without key bindings, ready when its
// _NET_SUPPORTING_WM_CHECK is on the root; ended with the object.
class Openbox {
 public:
  Openbox();

 private:
  Daemon process_;
};

// Puts `text` on the CLIPBOARD (xclip serves it in the background); returns
// once the clipboard gives it.
void set_clipboard_text(const std::string& text);

}  // namespace zelto::test
