#include "platform/linux/ui_loop.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <glib.h>
#include <gtk/gtk.h>

#include "core/program/app_log.hpp"
#include "platform/linux/process_memory.hpp"

namespace zelto::platform::linux_desktop {

namespace {

// Posted functions run in the order they were posted: they wait in one queue,
// and a single idle source drains it, instead of one GLib source per call whose
// dispatch order GLib does not promise.
class GLibUiLoop final : public UiLoop {
 public:
  explicit GLibUiLoop(bool display)
      : display_(display), owner_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GLibUiLoop() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      queue_.clear();
    }
    if (source_ != 0) g_source_remove(source_);
    g_main_loop_unref(loop_);
  }

  bool has_display() const override { return display_; }

  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(fn));
    if (scheduled_) return;
    scheduled_ = true;
    // g_idle_add_full is thread-safe and wakes the default context.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GLibUiLoop::drain, this, nullptr);
  }

  bool on_ui_thread() const override { return std::this_thread::get_id() == owner_; }

  int run() override {
    owner_ = std::this_thread::get_id();
    if (!quit_requested_.load()) g_main_loop_run(loop_);
    // A loop that has ended runs nothing more: what waits, and what comes,
    // is dropped (and with it whatever it holds).
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
    }
    return status_.load();
  }

  void quit(int status) override {
    status_.store(status);
    quit_requested_.store(true);
    // Thread-safe, and wakes the loop. A loop that is only about to run would
    // miss it: the same call also waits in the queue for the loop's first turn.
    g_main_loop_quit(loop_);
    GMainLoop* loop = loop_;
    post([loop] { g_main_loop_quit(loop); });
  }

 private:
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<GLibUiLoop*>(self_ptr);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->queue_);
      self->scheduled_ = false;
      self->source_ = 0;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  const bool display_;
  std::thread::id owner_;
  GMainLoop* loop_;
  std::atomic<int> status_{0};
  std::atomic<bool> quit_requested_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  guint source_ = 0;
};

}  // namespace

std::shared_ptr<UiLoop> make_ui_loop() {
  // The stand-ins for clipboard and hotkeys are X11 clients; under Wayland GDK
  // takes XWayland.
  gdk_set_allowed_backends("x11");
  prefer_lean_rendering();
  if (gtk_init_check(nullptr, nullptr)) return std::make_shared<GLibUiLoop>(true);
  program::app_log("[app] no display: running without windows, tray and hotkeys");
  return std::make_shared<GLibUiLoop>(false);
}

std::shared_ptr<UiLoop> make_headless_loop() { return std::make_shared<GLibUiLoop>(false); }

}  // namespace zelto::platform::linux_desktop
