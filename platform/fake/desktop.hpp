#pragma once
// In-memory stand-ins for every desktop facility, for tests: deterministic,
// scriptable, and recording each call. A test plays the user and the desktop
// through the helpers (a page frame, a close click, a menu click, a key press,
// a dialog answer) and reads back what the shell did.
//
// The recorded lists take their own lock, so a test may read them while the
// UI loop runs on another thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/fake/fake_foreground.hpp"

namespace zelto::platform::fake {

// A UI loop run by hand: the thread that made it (or that calls run()) is the
// UI thread. drain() runs what is posted; run() blocks until quit().
class FakeUiLoop final : public UiLoop {
 public:
  explicit FakeUiLoop(bool display = true) : display_(display), owner_(std::this_thread::get_id()) {}

  bool has_display() const override { return display_; }
  void post(std::function<void()> fn) override;
  bool on_ui_thread() const override;
  int run() override;
  void quit(int status) override;

  // Runs everything posted so far and what that posts in turn, on the calling
  // thread, which becomes the UI thread. Returns how many functions ran.
  std::size_t drain();
  // Drains until pred() holds or the time is up; returns pred().
  bool drain_until(const std::function<bool()>& pred,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Whether quit() was called, and with which status.
  std::optional<int> quit_status() const;

 private:
  const bool display_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id owner_;
  std::optional<int> quit_;
};

struct FakeWindow {
  WindowSpec spec;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool focusable = true;
  bool covered = false;  // wholly under other windows
  std::optional<WindowPlace> place;
};

class FakeWindowShell final : public WindowShell {
 public:
  std::optional<std::string> create(const WindowSpec& spec) override;
  bool exists(const std::string& label) const override;
  std::vector<std::string> labels() const override;
  bool is_visible(const std::string& label) const override;
  bool is_seen(const std::string& label) const override;
  std::optional<WindowPlace> place(const std::string& label) const override;
  bool set_place(const std::string& label, const WindowPlace& place) override;
  std::optional<WindowPlace> work_area(const WindowPlace& near) const override;
  bool show(const std::string& label) override;
  bool unminimize(const std::string& label) override;
  bool focus(const std::string& label) override;
  bool hide(const std::string& label) override;
  bool request_close(const std::string& label) override;
  bool destroy(const std::string& label) override;
  bool set_focusable(const std::string& label, bool focusable) override;
  void send_frame(const std::string& label, const std::string& frame) override;
  void set_handlers(Handlers handlers) override;

  // Scripting.
  std::optional<std::string> fail_create;  // the next creates fail with this text
  void minimize(const std::string& label);
  void cover(const std::string& label, bool covered);
  // The user moves or sizes the window: it stands there and says so.
  void user_places(const std::string& label, const WindowPlace& place);
  // The screen's work areas; work_area answers the one holding the centre of
  // the place asked about, else the first.
  std::vector<WindowPlace> work_areas{{0, 0, 1920, 1080}};
  // The page of `label` sends a frame to the program.
  void page_sends(const std::string& label, const std::string& frame);
  // The user clicks the close button; returns whether the window closed.
  bool user_closes(const std::string& label) { return request_close(label); }

  // Reading back.
  std::optional<FakeWindow> window(const std::string& label) const;
  // Calls in order, as "create main", "show main", "hide main", ...
  std::vector<std::string> calls() const;
  std::vector<std::pair<std::string, std::string>> frames() const;  // (label, frame)
  void clear_records();

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow> windows_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> frames_;
  Handlers handlers_;
};

class FakeTray final : public Tray {
 public:
  std::optional<std::string> create(const std::vector<TrayItem>& menu, const std::string& icon_png_path,
                                    const std::string& tooltip) override;
  void set_tooltip(const std::string& text) override;
  void set_checked(const std::string& id, bool checked) override;
  void set_handlers(Handlers handlers) override;

  std::optional<std::string> fail_create;
  void click(const std::string& id);  // a menu item
  void activate();                    // the icon itself

  bool created() const;
  std::vector<TrayItem> menu() const;
  std::string icon_path() const;
  std::string tooltip() const;
  std::vector<std::string> tooltips() const;  // every text set, in order
  std::optional<bool> checked(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  bool created_ = false;
  std::vector<TrayItem> menu_;
  std::string icon_;
  std::vector<std::string> tooltips_;
  std::map<std::string, bool> checked_;
  Handlers handlers_;
};

class FakeShortcuts final : public Shortcuts {
 public:
  std::optional<std::string> register_shortcut(const std::string& accelerator) override;
  void unregister_shortcut(const std::string& accelerator) override;
  void set_handler(std::function<void(const std::string& accelerator, bool pressed)> handler) override;

  std::set<std::string> taken;  // held by "another program": registering fails
  void press(const std::string& accelerator);    // press and release
  void key(const std::string& accelerator, bool pressed);
  std::set<std::string> registered() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> registered_;
  std::function<void(const std::string&, bool)> handler_;
};

class FakeDialogs final : public Dialogs {
 public:
  void pick_files(const std::string& title, Result done) override;
  void pick_file(const std::string& title, const std::string& filter_name,
                 const std::vector<std::string>& filter_patterns, const std::string& start_folder,
                 Result done) override;
  void pick_folder(const std::string& title, Result done) override;
  void message_box(const std::string& title, const std::string& text) override;

  struct Request {
    std::string kind;  // "files", "file", "folder"
    std::string title;
    std::string filter_name;
    std::vector<std::string> filter_patterns;
    std::string start_folder;
  };
  std::vector<Request> requests() const;
  // Answers the oldest open dialog (nullopt: cancelled); false when none is open.
  bool answer(std::optional<std::vector<std::string>> paths);
  std::vector<std::pair<std::string, std::string>> message_boxes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::deque<Result> open_;
  std::vector<std::pair<std::string, std::string>> boxes_;
};

struct FakeDesktop {
  std::shared_ptr<FakeUiLoop> ui;
  std::shared_ptr<FakeWindowShell> windows;
  std::shared_ptr<FakeTray> tray;
  std::shared_ptr<FakeShortcuts> shortcuts;
  std::shared_ptr<FakeDialogs> dialogs;
  std::shared_ptr<FakeForegroundWindows> foreground;
  // Handed out by the desktop's super_v_grab (the same one each time).
  std::shared_ptr<FakeSuperVGrab> super_v;
  // The interfaces, for the code under test. Headless: only ui.
  Desktop desktop() const;
};

// Every facility, or (display = false) the loop alone.
FakeDesktop make_fake_desktop(bool display = true);

}  // namespace zelto::platform::fake
