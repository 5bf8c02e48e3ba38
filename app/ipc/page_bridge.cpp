#include "app/ipc/page_bridge.hpp"

#include "app/ipc/bridge_frames.hpp"

namespace zelto::app {

PageBridge::PageBridge(std::shared_ptr<platform::UiLoop> ui, std::shared_ptr<platform::WindowShell> windows,
                       std::shared_ptr<ipc::Dispatcher> dispatcher)
    : ui_(std::move(ui)), windows_(std::move(windows)), dispatcher_(std::move(dispatcher)) {}

void PageBridge::handle(const std::string& label, bool window, const std::string& text,
                        std::function<void(std::string)> send) {
  PageFrame frame = parse_page_frame(text);
  if (auto* bad = std::get_if<BadFrame>(&frame)) {
    if (bad->id) send(bad_frame_reply(*bad));
    return;
  }
  // Window operations are carried out by the window shell itself, which sees
  // the frame first; a page-host page has no window to act on.
  if (std::holds_alternative<WindowFrame>(frame)) return;
  auto& invoke = std::get<InvokeFrame>(frame);
  ipc::Call call;
  call.label = label;
  call.window = window;
  call.command = std::move(invoke.command);
  call.args = std::move(invoke.args);
  call.reply = [id = invoke.id, send = std::move(send)](ipc::Outcome outcome) { send(reply_frame(id, outcome)); };
  dispatcher_->dispatch_command(std::move(call));
}

void PageBridge::on_window_frame(const std::string& label, const std::string& frame) {
  // The window may be gone when an async answer comes back: the shell drops a
  // frame for a label it no longer has, and never touches a freed view.
  std::weak_ptr<platform::WindowShell> windows = windows_;
  handle(label, true, frame, [windows, label](std::string reply) {
    if (auto w = windows.lock()) w->send_frame(label, reply);
  });
}

std::uint64_t PageBridge::attach_page(std::string label, Sink sink) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_page_++;
  pages_[id] = Page{std::move(label), std::move(sink)};
  return id;
}

void PageBridge::detach_page(std::uint64_t page) {
  std::lock_guard lock(mutex_);
  pages_.erase(page);
}

void PageBridge::on_page_frame(std::uint64_t page, std::string frame) {
  // Work waiting in the UI queue holds the bridge weakly: the queue belongs to
  // the loop, which the bridge holds.
  ui_->post([weak_self = weak_from_this(), page, frame = std::move(frame)] {
    auto self = weak_self.lock();
    if (!self) return;
    std::string label;
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->pages_.find(page);
      if (it == self->pages_.end()) return;
      label = it->second.label;
    }
    std::weak_ptr<PageBridge> weak = self;
    self->handle(label, false, frame, [weak, page](std::string reply) {
      auto bridge = weak.lock();
      if (!bridge) return;
      Sink sink;
      {
        std::lock_guard lock(bridge->mutex_);
        auto it = bridge->pages_.find(page);
        if (it == bridge->pages_.end()) return;  // the page went away meanwhile
        sink = it->second.sink;
      }
      sink(std::move(reply));
    });
  });
}

void PageBridge::deliver(const std::optional<std::string>& label, const std::string& frame) {
  if (windows_) {
    for (const std::string& l : windows_->labels())
      if (!label || l == *label) windows_->send_frame(l, frame);
  }
  std::vector<Sink> sinks;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, page] : pages_)
      if (!label || page.label == *label) sinks.push_back(page.sink);
  }
  for (auto& sink : sinks) sink(frame);
}

void PageBridge::emit(const std::string& event, const json::Value& payload) {
  // The file manager's transfer list is its own business.
  if (event == "queue") return emit_to("files", event, payload);
  ui_->post([weak = weak_from_this(), frame = event_frame(event, payload)] {
    if (auto self = weak.lock()) self->deliver(std::nullopt, frame);
  });
}

void PageBridge::emit_to(const std::string& label, const std::string& event, const json::Value& payload) {
  ui_->post([weak = weak_from_this(), label, frame = event_frame(event, payload)] {
    if (auto self = weak.lock()) self->deliver(label, frame);
  });
}

}  // namespace zelto::app
