#include "core/clip/flow.hpp"

#include <fstream>
#include <iterator>

#include "core/engine/broadcast.hpp"
#include "core/image/resize.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"

namespace zelto::clip {

namespace {

// The send gate of this PC's own values: sync allowed and send_to_phone on.
void send_if_allowed(ClipSync& clip, const ClipContent& content) {
  if (!should_sync_clip(clip, *clip.engine, content.is_image(), content.size())) return;
  if (!send_to_phone_enabled(*clip.engine)) return;
  send_clip_to_peers(*clip.engine, content);
}

// Sets last_hash unless it already holds `hash`; true when it changed.
bool take_new_hash(ClipSync& clip, const std::string& hash) {
  return clip.last_hash.with([&](std::string& last) {
    if (last == hash) return false;
    last = hash;
    return true;
  });
}

std::optional<std::vector<std::uint8_t>> read_image_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// A failure while handling one value is reported and ends only that value:
// the worker and the event loop go on with the next.
template <class F>
void guarded(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    rt::report_panic(std::string("[panic] ") + what + ": " + e.what());
  }
}

}  // namespace

bool send_to_phone_enabled(Engine& engine) {
  return engine.config.with([](Config& c) { return c.settings.send_to_phone; });
}

std::uint64_t write_clipboard_value(ClipSync& clip, const ClipContent& content) {
  clip.last_hash.set(clip_hash(content));
  std::optional<platform::ClipboardHandle> handle = clip.clipboard.copy();
  if (!handle) return 0;
  return platform::clipboard_write(*handle, platform::ClipWrite::from_content(content));
}

void on_local_clipboard_change(ClipSync& clip, ClipContent content) {
  if (!take_new_hash(clip, clip_hash(content))) return;
  record_history(clip, content, FROM_PC);
  send_if_allowed(clip, content);
}

void copy_text(ClipSync& clip, std::string text) {
  ClipContent content = ClipContent::from_text(std::move(text));
  write_clipboard_value(clip, content);
  record_history(clip, content, FROM_PC);
  send_if_allowed(clip, content);
}

bool recopy_history_item(ClipSync& clip, std::uint64_t id) {
  std::optional<HistoryItem> item = clip.history.with([id](std::deque<HistoryItem>& items) {
    for (const HistoryItem& it : items) {
      if (it.id == id) return std::optional<HistoryItem>(it);
    }
    return std::optional<HistoryItem>();
  });
  if (!item) return false;
  ClipContent content;
  if (item->kind == KIND_IMAGE) {
    if (!item->image) return false;
    std::optional<std::vector<std::uint8_t>> bytes = read_image_file(*item->image);
    if (!bytes) return false;
    content = ClipContent::from_png(std::move(*bytes));
  } else {
    content = ClipContent::from_text(item->text);
  }
  write_clipboard_value(clip, content);
  send_if_allowed(clip, content);

  item->at = clip.now_ms();
  clip.history.with([&](std::deque<HistoryItem>& items) {
    std::erase_if(items, [id](const HistoryItem& it) { return it.id == id; });
    items.push_front(std::move(*item));
  });
  save_history(clip);
  clip.announce();
  return true;
}

void apply_remote_clip_text(ClipSync& clip, std::string text) {
  ClipContent content = ClipContent::from_text(std::move(text));
  if (!take_new_hash(clip, clip_hash(content))) return;
  write_clipboard_value(clip, content);
  record_history(clip, content, FROM_PHONE);
}

void apply_received_clip(ClipSync& clip, ClipContent content) {
  if (!should_sync_clip(clip, *clip.engine, content.is_image(), content.size())) return;
  clip.last_hash.set(clip_hash(content));
  record_history(clip, content, FROM_PHONE);
  std::optional<platform::ClipboardHandle> handle = clip.clipboard.copy();
  if (!handle) return;
  if (content.is_image()) {
    const bool fit = clip.engine->config.with([](Config& c) { return c.settings.fit_clipboard_history; });
    if (fit) {
      if (std::optional<std::vector<std::uint8_t>> fitted = image::fit_png(content.png, FIT_IMAGE_PIXELS)) {
        content.png = std::move(*fitted);
      }
    }
  }
  platform::clipboard_write(*handle, platform::ClipWrite::from_content(content));
}

namespace {

// The listener's copies, handled one at a time on the blocking pool in the
// order they came. Holds no service of the pool, so it may outlive it.
struct ChangeWorker : std::enable_shared_from_this<ChangeWorker> {
  ChangeWorker(std::weak_ptr<ClipSync> c, rt::Executor p) : clip(std::move(c)), pool(std::move(p)) {}

  void push(ClipContent content) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(content));
    if (running) return;
    running = true;
    net::post(pool, [self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    for (;;) {
      ClipContent content;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
          running = false;
          return;
        }
        content = std::move(queue.front());
        queue.pop_front();
      }
      std::shared_ptr<ClipSync> state = clip.lock();
      if (state) guarded("clipboard change", [&] { on_local_clipboard_change(*state, std::move(content)); });
    }
  }

  const std::weak_ptr<ClipSync> clip;
  const rt::Executor pool;
  std::mutex mutex;
  std::deque<ClipContent> queue;
  bool running = false;
};

}  // namespace

platform::ClipChange clipboard_change_callback(std::weak_ptr<ClipSync> clip, rt::Executor pool) {
  auto worker = std::make_shared<ChangeWorker>(std::move(clip), std::move(pool));
  return [worker](ClipContent content) {
    // Copies reported after the clip state is gone are dropped.
    if (worker->clip.expired()) return;
    worker->push(std::move(content));
  };
}

net::awaitable<void> sync_event_loop(rt::EventQueue<Event> events, std::shared_ptr<ClipSync> clip,
                                     EngineEventHandler on_engine_event) {
  for (;;) {
    std::optional<Event> event = co_await events.pop();
    if (!event) co_return;
    if (auto* received = std::get_if<ev::Clip>(&*event)) {
      auto apply = [clip, content = std::move(received->content)]() mutable {
        guarded("received clip", [&] { apply_received_clip(*clip, std::move(content)); });
      };
      co_await rt::run_blocking(std::move(apply));
      continue;
    }
    if (!on_engine_event) continue;
    auto handle = [&on_engine_event, &event] { guarded("engine event", [&] { on_engine_event(*event); }); };
    co_await rt::run_blocking(std::move(handle));
  }
}

}  // namespace zelto::clip
