#pragma once
// Where the pages meet the program: frames (app/ipc/bridge_frames.hpp) from
// window pages and page-host pages go to the dispatcher, its answers back to
// the page that asked, and events out to every page.
//
// Events keep their order: every emit goes through the UI thread's queue and
// from there to each window and each page-host page.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/ipc/dispatcher.hpp"
#include "core/json/reader.hpp"
#include "platform/desktop.hpp"

namespace zelto::app {

class PageBridge : public std::enable_shared_from_this<PageBridge> {
 public:
  // `windows` may be null (headless).
  PageBridge(std::shared_ptr<platform::UiLoop> ui, std::shared_ptr<platform::WindowShell> windows,
             std::shared_ptr<ipc::Dispatcher> dispatcher);

  // A frame from the page of window `label`. UI thread.
  void on_window_frame(const std::string& label, const std::string& frame);

  // A page-host page: frames for it go to `sink` (any thread, must not block)
  // until it is detached. Any thread.
  using Sink = std::function<void(std::string frame)>;
  std::uint64_t attach_page(std::string label, Sink sink);
  void detach_page(std::uint64_t page);
  // A frame from page-host page `page`; handled on the UI thread. Any thread.
  void on_page_frame(std::uint64_t page, std::string frame);

  // Sends an event to every window and page-host page; "queue" goes to the
  // file manager ("files") alone. Any thread; never waits.
  void emit(const std::string& event, const json::Value& payload);
  // Sends an event to the windows and page-host pages labelled `label`.
  void emit_to(const std::string& label, const std::string& event, const json::Value& payload);

 private:
  struct Page {
    std::string label;
    Sink sink;
  };
  void handle(const std::string& label, bool window, const std::string& frame,
              std::function<void(std::string)> send);
  void deliver(const std::optional<std::string>& label, const std::string& frame);

  std::shared_ptr<platform::UiLoop> ui_;
  std::shared_ptr<platform::WindowShell> windows_;
  std::shared_ptr<ipc::Dispatcher> dispatcher_;
  std::mutex mutex_;
  std::map<std::uint64_t, Page> pages_;
  std::uint64_t next_page_ = 1;
};

}  // namespace zelto::app
