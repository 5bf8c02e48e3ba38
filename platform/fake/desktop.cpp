/*
 * Hand-driven fakes of the desktop facilities (UI loop, windows, tray, shortcuts and dialogs) and
 * the factory that builds them. Each object guards its state with its own mutex. A method that
 * calls a test-set handler copies the handlers under the lock and calls them after releasing it,
 * so a handler may call back into the same object. Scripting helpers such as user_places,
 * page_sends, click, key and answer drive those handlers as a user would, and the record lists
 * read back what the code under test did.
 */
#include "platform/fake/desktop.hpp"

namespace zelto::platform::fake {

// ---------------------------------------------------------------- FakeUiLoop

void FakeUiLoop::post(std::function<void()> fn) {
  {
    // Queued under the lock, and waiters are woken after it is released.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

bool FakeUiLoop::on_ui_thread() const {
  std::lock_guard lock(mutex_);
  // owner_ starts as the constructing thread; run and drain hand the UI thread to whoever calls
  // them.
  return std::this_thread::get_id() == owner_;
}

// Blocks until quit. If quit comes while functions are queued, the function being run finishes and
// run returns, and the rest stay queued for a later drain.
int FakeUiLoop::run() {
  std::unique_lock lock(mutex_);
  owner_ = std::this_thread::get_id();
  for (;;) {
    cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
    // Reached only when quit_ is set, since the wait returns only for a quit or a queued function.
    if (queue_.empty()) return *quit_;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while fn runs, so fn may post or quit without deadlocking.
    lock.unlock();
    fn();
    lock.lock();
    if (quit_) return *quit_;
  }
}

void FakeUiLoop::quit(int status) {
  {
    std::lock_guard lock(mutex_);
    // The first status wins: quit(1) and then quit(2) make run return 1.
    if (!quit_) quit_ = status;
  }
  cv_.notify_all();
}

std::size_t FakeUiLoop::drain() {
  std::size_t ran = 0;
  std::unique_lock lock(mutex_);
  // The draining thread becomes the UI thread for on_ui_thread.
  owner_ = std::this_thread::get_id();
  // Functions posted by the functions being drained run in the same call, so drain returns only
  // once the queue is empty.
  while (!queue_.empty()) {
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    ++ran;
    lock.lock();
  }
  return ran;
}

// The deadline is fixed once at entry; with the default 10000 ms, the loop keeps draining and
// waiting in short periods for up to ten seconds.
bool FakeUiLoop::drain_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    if (pred()) return true;
    std::unique_lock lock(mutex_);
    // The deadline is checked after pred, so a condition that already holds returns true even when
    // the time is up.
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Woken by a post; the short period also catches a condition that changes
    // without a post (a worker thread finishing).
    cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return !queue_.empty(); });
  }
  // One last drain and check after the time runs out, so work posted during the final wait still
  // counts.
  drain();
  return pred();
}

std::optional<int> FakeUiLoop::quit_status() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

// ---------------------------------------------------------------- FakeWindowShell

void FakeWindowShell::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// The call is recorded even when it fails. fail_create stays set, so every later create fails
// until the test clears it. A label already in use is refused, and a new window starts focused
// only if it is both visible and focusable.
std::optional<std::string> FakeWindowShell::create(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  calls_.push_back("create " + spec.label);
  if (fail_create) return fail_create;
  if (windows_.count(spec.label)) return "a window labelled " + spec.label + " exists";
  FakeWindow w;
  w.spec = spec;
  w.visible = spec.visible;
  w.focused = spec.visible && spec.focusable;
  w.focusable = spec.focusable;
  w.place = spec.place;
  windows_[spec.label] = w;
  return std::nullopt;
}

bool FakeWindowShell::exists(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.count(label) != 0;
}

std::vector<std::string> FakeWindowShell::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& [label, w] : windows_) out.push_back(label);
  return out;
}

bool FakeWindowShell::is_visible(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

bool FakeWindowShell::is_seen(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // A window counts as seen only when it exists, is shown, is not minimized and is not covered.
  return it != windows_.end() && it->second.visible && !it->second.minimized && !it->second.covered;
}

std::optional<WindowPlace> FakeWindowShell::place(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.place;
}

bool FakeWindowShell::set_place(const std::string& label, const WindowPlace& p) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so a call for an unknown label is still recorded and then answers
  // false.
  calls_.push_back("set_place " + label + " " + std::to_string(p.x) + "," + std::to_string(p.y) + " " +
                   std::to_string(p.width) + "x" + std::to_string(p.height));
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.place = p;
  return true;
}

std::optional<WindowPlace> FakeWindowShell::work_area(const WindowPlace& near) const {
  std::lock_guard lock(mutex_);
  if (work_areas.empty()) return std::nullopt;
  // The centre uses integer division: a place at 100,100 of size 301x201 has its centre at
  // 250,200. Bounds are half-open, so a centre on an area's right or bottom edge belongs to the
  // next area. If no area holds the centre, the first area is answered, and an empty list answers
  // none.
  const int cx = near.x + near.width / 2, cy = near.y + near.height / 2;
  for (const WindowPlace& a : work_areas)
    if (cx >= a.x && cx < a.x + a.width && cy >= a.y && cy < a.y + a.height) return a;
  return work_areas.front();
}

void FakeWindowShell::cover(const std::string& label, bool covered) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.covered = covered;
}

// Not recorded in calls: it stands for the user, not the program. The handler gets the new place
// after the lock is released.
void FakeWindowShell::user_places(const std::string& label, const WindowPlace& p) {
  Handlers h;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    it->second.place = p;
    h = handlers_;
  }
  if (h.on_placed) h.on_placed(label, p);
}

// Each operation logs "<name> <label>" through stringizing, answers false for an unknown label,
// and otherwise applies body and answers true.
#define FAKE_WINDOW_OP(name, body)                          \
  bool FakeWindowShell::name(const std::string& label) {    \
    std::lock_guard lock(mutex_);                           \
    calls_.push_back(#name " " + label);                    \
    auto it = windows_.find(label);                         \
    if (it == windows_.end()) return false;                 \
    FakeWindow& w = it->second;                             \
    body;                                                   \
    return true;                                            \
  }

FAKE_WINDOW_OP(show, w.visible = true)
FAKE_WINDOW_OP(unminimize, w.minimized = false)
FAKE_WINDOW_OP(focus, (w.focused = w.focusable, w.covered = false))  // presented: raised too
FAKE_WINDOW_OP(hide, (w.visible = false, w.focused = false))
#undef FAKE_WINDOW_OP

bool FakeWindowShell::request_close(const std::string& label) {
  Handlers h;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("request_close " + label);
    if (!windows_.count(label)) return false;
    h = handlers_;
  }
  // A close handler that answers false keeps the window; with no handler the window always closes.
  // destroy logs its own line, so the calls list shows "request_close" and then "destroy".
  if (h.on_close_requested && !h.on_close_requested(label)) return false;
  destroy(label);
  return true;
}

bool FakeWindowShell::destroy(const std::string& label) {
  Handlers h;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("destroy " + label);
    // Erasing an unknown label removes nothing, so the call answers false and on_destroyed is not
    // called.
    if (!windows_.erase(label)) return false;
    h = handlers_;
  }
  if (h.on_destroyed) h.on_destroyed(label);
  return true;
}

bool FakeWindowShell::set_focusable(const std::string& label, bool focusable) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_focusable " + label + (focusable ? " true" : " false"));
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // Only future focus calls are affected: a window that is already focused stays focused.
  it->second.focusable = focusable;
  return true;
}

void FakeWindowShell::send_frame(const std::string& label, const std::string& frame) {
  std::lock_guard lock(mutex_);
  // A window that is gone drops the frame, as a real one does.
  if (windows_.count(label)) frames_.emplace_back(label, frame);
}

void FakeWindowShell::set_handlers(Handlers handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
}

// A scripted user action that is not recorded; it takes the focus away but leaves the window
// visible.
void FakeWindowShell::minimize(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end()) {
    it->second.minimized = true;
    it->second.focused = false;
  }
}

void FakeWindowShell::page_sends(const std::string& label, const std::string& frame) {
  Handlers h;
  {
    std::lock_guard lock(mutex_);
    // A frame from a window that does not exist is dropped, and on_frame is not called.
    if (!windows_.count(label)) return;
    h = handlers_;
  }
  if (h.on_frame) h.on_frame(label, frame);
}

std::optional<FakeWindow> FakeWindowShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeWindowShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::pair<std::string, std::string>> FakeWindowShell::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void FakeWindowShell::clear_records() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  frames_.clear();
}

// ---------------------------------------------------------------- FakeTray

namespace {
// A depth-first walk over the menu tree. When a check id appears twice, the later item's state is
// the one kept.
void collect_checks(const std::vector<TrayItem>& items, std::map<std::string, bool>& out) {
  for (const TrayItem& item : items) {
    if (item.kind == TrayItem::Kind::check) out[item.id] = item.checked;
    collect_checks(item.children, out);
  }
}
}  // namespace

std::optional<std::string> FakeTray::create(const std::vector<TrayItem>& menu, const std::string& icon_png_path,
                                            const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  // A failed create leaves the previous menu, icon and checks as they were. A successful one
  // replaces them and appends its tooltip to the history.
  if (fail_create) return fail_create;
  created_ = true;
  menu_ = menu;
  icon_ = icon_png_path;
  tooltips_.push_back(tooltip);
  checked_.clear();
  collect_checks(menu, checked_);
  return std::nullopt;
}

void FakeTray::set_tooltip(const std::string& text) {
  std::lock_guard lock(mutex_);
  tooltips_.push_back(text);
}

void FakeTray::set_checked(const std::string& id, bool checked) {
  std::lock_guard lock(mutex_);
  // Only ids that were check items in the last successful create are tracked; other ids are
  // ignored.
  if (checked_.count(id)) checked_[id] = checked;
}

void FakeTray::set_handlers(Handlers handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
}

void FakeTray::click(const std::string& id) {
  Handlers h;
  {
    std::lock_guard lock(mutex_);
    h = handlers_;
  }
  // Any id is passed on, even one that is not in the menu.
  if (h.on_menu) h.on_menu(id);
}

void FakeTray::activate() {
  Handlers h;
  {
    std::lock_guard lock(mutex_);
    h = handlers_;
  }
  if (h.on_activate) h.on_activate();
}

bool FakeTray::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::vector<TrayItem> FakeTray::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::string FakeTray::icon_path() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

std::string FakeTray::tooltip() const {
  std::lock_guard lock(mutex_);
  // Before any tooltip is set, this answers an empty string.
  return tooltips_.empty() ? std::string() : tooltips_.back();
}

std::vector<std::string> FakeTray::tooltips() const {
  std::lock_guard lock(mutex_);
  return tooltips_;
}

std::optional<bool> FakeTray::checked(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = checked_.find(id);
  if (it == checked_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- FakeShortcuts

std::optional<std::string> FakeShortcuts::register_shortcut(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  // A taken combination fails before the duplicate check, whether or not it was registered
  // already.
  if (taken.count(accelerator)) return accelerator + " is taken by another program";
  if (!registered_.insert(accelerator).second) return accelerator + " is registered already";
  return std::nullopt;
}

void FakeShortcuts::unregister_shortcut(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  // Unregistering an unknown accelerator does nothing.
  registered_.erase(accelerator);
}

void FakeShortcuts::set_handler(std::function<void(const std::string&, bool)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeShortcuts::key(const std::string& accelerator, bool pressed) {
  std::function<void(const std::string&, bool)> h;
  {
    std::lock_guard lock(mutex_);
    // Only a grabbed combination reaches the program.
    if (!registered_.count(accelerator)) return;
    h = handler_;
  }
  // The handler runs after the lock is released, so it may register or unregister shortcuts
  // itself.
  if (h) h(accelerator, pressed);
}

void FakeShortcuts::press(const std::string& accelerator) {
  // The handler sees two events, a press and then a release, and both are dropped if the
  // combination is not registered.
  key(accelerator, true);
  key(accelerator, false);
}

std::set<std::string> FakeShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

// ---------------------------------------------------------------- FakeDialogs

void FakeDialogs::pick_files(const std::string& title, Result done) {
  std::lock_guard lock(mutex_);
  // Each picker records its request and queues its callback; answer serves the callbacks oldest
  // first.
  requests_.push_back(Request{"files", title, {}, {}, {}});
  open_.push_back(std::move(done));
}

void FakeDialogs::pick_file(const std::string& title, const std::string& filter_name,
                            const std::vector<std::string>& filter_patterns, const std::string& start_folder,
                            Result done) {
  std::lock_guard lock(mutex_);
  requests_.push_back(Request{"file", title, filter_name, filter_patterns, start_folder});
  open_.push_back(std::move(done));
}

void FakeDialogs::pick_folder(const std::string& title, Result done) {
  std::lock_guard lock(mutex_);
  requests_.push_back(Request{"folder", title, {}, {}, {}});
  open_.push_back(std::move(done));
}

void FakeDialogs::message_box(const std::string& title, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Only recorded: a message box needs no answer.
  boxes_.emplace_back(title, text);
}

std::vector<FakeDialogs::Request> FakeDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeDialogs::answer(std::optional<std::vector<std::string>> paths) {
  Result done;
  {
    std::lock_guard lock(mutex_);
    if (open_.empty()) return false;
    done = std::move(open_.front());
    open_.pop_front();
  }
  // The callback runs after the lock is released, so it may open another dialog, which queues
  // behind any dialogs still open.
  done(std::move(paths));
  return true;
}

std::vector<std::pair<std::string, std::string>> FakeDialogs::message_boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

// ---------------------------------------------------------------- FakeDesktop

Desktop FakeDesktop::desktop() const {
  Desktop d;
  d.ui = ui;
  d.windows = windows;
  d.tray = tray;
  d.shortcuts = shortcuts;
  d.dialogs = dialogs;
  d.foreground = foreground;
  // The grab function is set only when a grab exists, and each call returns that same shared grab.
  if (super_v) d.super_v_grab = [grab = super_v]() -> std::shared_ptr<SuperVGrab> { return grab; };
  return d;
}

FakeDesktop make_fake_desktop(bool display) {
  FakeDesktop d;
  // The loop is always made, and its display flag is what has_display answers. With display false,
  // every other facility stays null.
  d.ui = std::make_shared<FakeUiLoop>(display);
  if (display) {
    d.windows = std::make_shared<FakeWindowShell>();
    d.tray = std::make_shared<FakeTray>();
    d.shortcuts = std::make_shared<FakeShortcuts>();
    d.dialogs = std::make_shared<FakeDialogs>();
    d.foreground = std::make_shared<FakeForegroundWindows>();
    d.super_v = std::make_shared<FakeSuperVGrab>();
  }
  return d;
}

}  // namespace zelto::platform::fake
