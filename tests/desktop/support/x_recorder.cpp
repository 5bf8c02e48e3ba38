/*
 * Starts helper programs on the private X server and waits until each is usable: a recorder script
 * whose stdout is read through a ChildProcess, openbox with a generated config file, and xclip
 * holding the clipboard. Each start polls every 20 ms for up to 20 s for its own sign of readiness
 * and throws an Error once that time is up. Recorder output is reread in full on every call, so
 * lines and counts cover everything printed since the start.
 */
#include "tests/desktop/support/x_recorder.hpp"

#include <cstdio>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>

#include "core/util/error.hpp"

namespace zelto::test {

using namespace std::chrono_literals;

namespace {

// Keeps only complete lines; a last piece with no newline yet is dropped until its newline
// arrives. Example: "a\nb" gives {"a"}, and "a\nb\n" gives {"a", "b"}.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!in.eof() || text.ends_with('\n')) out.push_back(line);
  return out;
}

// Opens a fresh connection on each call, so it can be polled in a loop. It reads at most one item,
// since only the property's presence matters; a type of None means the property is absent, and a
// display that cannot be opened counts as absent.
bool root_has(const char* property) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom atom = XInternAtom(dpy, property, False);
  const bool has = XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom, 0, 1, False, AnyPropertyType, &type,
                                      &format, &n, &after, &data) == Success &&
                   type != None;
  if (data) XFree(data);
  XCloseDisplay(dpy);
  return has;
}

}  // namespace

// The script's arguments follow the fixed ones unchanged.
XRecorder::XRecorder(const std::string& title, std::vector<std::string> options) {
  std::vector<std::string> argv = {"/usr/bin/python3", ZELTO_SOURCE_DIR "/tests/support/x_recorder.py", "--title",
                                   title};
  argv.insert(argv.end(), options.begin(), options.end());
  child_ = std::make_unique<ChildProcess>(argv);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The first line of the form "ready <hex window> <decimal pid>" fixes the window and pid; on
    // timeout the error carries the child's stderr so far.
    for (const std::string& line : split_lines(child_->out_so_far())) {
      unsigned long w = 0;
      int pid = 0;
      if (std::sscanf(line.c_str(), "ready %lx %d", &w, &pid) == 2) {
        window_ = w;
        pid_ = pid;
        return;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  throw Error("the recorder window did not come up: " + child_->err_so_far());
}

// Leaving out "ready " lines keeps the window id out of what the tests compare.
std::vector<std::string> XRecorder::lines() const {
  std::vector<std::string> out;
  for (std::string& line : split_lines(child_->out_so_far()))
    if (!line.starts_with("ready ")) out.push_back(std::move(line));
  return out;
}

std::size_t XRecorder::count(const std::string& line) const {
  std::size_t n = 0;
  for (const std::string& l : lines()) n += l == line;
  return n;
}

// Each check rereads all output through count; the result is false once limit passes with fewer
// than n matches.
bool XRecorder::wait_line(const std::string& line, std::chrono::milliseconds limit, std::size_t n) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count(line) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Openbox::Openbox() {
  const std::string rc = DesktopSession::get().home().string() + "/openbox-rc.xml";
  // The config gives new windows focus and defines no key or mouse bindings.
  if (FILE* f = std::fopen(rc.c_str(), "w")) {
    std::fputs(
        "<?xml version=\"1.0\"?>\n"
        "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
        "<focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>\n"
        "<keyboard></keyboard><mouse></mouse>\n"
        "</openbox_config>\n",
        f);
    std::fclose(f);
  }
  process_ = Daemon({"/usr/bin/openbox", "--config-file", rc}, -1);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!root_has("_NET_SUPPORTING_WM_CHECK")) {
    if (std::chrono::steady_clock::now() >= deadline) throw Error("openbox did not start");
    std::this_thread::sleep_for(20ms);
  }
}

void set_clipboard_text(const std::string& text) {
  const std::string file = DesktopSession::get().home().string() + "/clipboard.txt";
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f) throw Error("cannot write " + file);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  // xclip goes on in the background serving the text until another owner comes.
  ChildResult r = run_child({"/usr/bin/xclip", "-selection", "clipboard", "-i", file}, 20s);
  if (r.exit_code != 0) throw Error("xclip failed: " + r.err);
  // xclip returns before its background half has taken the selection (its
  // request is sent only once that half runs): until then a paste reads the
  // old value, or none.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Compares the exact text read back, so a paste started after this returns sees the new value.
  while (run_child({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, 20s).out != text) {
    if (std::chrono::steady_clock::now() >= deadline) throw Error("xclip did not take the clipboard");
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace zelto::test
