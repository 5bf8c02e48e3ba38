#pragma once
// A UI loop for desktop tests: the GLib default context, which the tests
// themselves run with pump_until.
#include <thread>

#include <glib.h>

#include "platform/desktop.hpp"

namespace zelto::test {

class TestUiLoop final : public platform::UiLoop {
 public:
  bool has_display() const override { return true; }
  void post(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  bool on_ui_thread() const override { return std::this_thread::get_id() == owner_; }
  int run() override { return 0; }
  void quit(int) override {}

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace zelto::test
