/*
 * Routes clipboard values between the local listener, the history, paired devices and the engine's
 * event queue. Every path that writes the clipboard sets last_hash first, so the listener's later
 * report of that write is dropped as an echo. take_new_hash compares and sets last_hash in one
 * locked step. Local copies reach on_local_clipboard_change through a ChangeWorker, which drains
 * its queue on the blocking pool one item at a time. Received Clip and SnippetSync events go into
 * per-device SenderLanes, and other events run on the pool one after another. sync_event_loop
 * returns only after both sets of lanes go idle.
 */
#include "core/clip/flow.hpp"

#include "core/engine/broadcast.hpp"
#include "core/image/resize.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/oneshot.hpp"
#include "core/rt/sender_lanes.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/error.hpp"
#include "core/util/read_all.hpp"

namespace zelto::clip {

namespace {

// The send gate of this PC's own values: sync allowed and send_to_phone on.
void send_if_allowed(ClipSync& clip, const ClipContent& content) {
  // The sync gate is checked first, with the value's kind and size, and then send_to_phone. Both
  // must pass for the value to leave this PC.
  if (!should_sync_clip(clip, *clip.engine, content.is_image(), content.size())) return;
  if (!send_to_phone_enabled(*clip.engine)) return;
  send_clip_to_peers(*clip.engine, content);
}

// Sets last_hash unless it already holds `hash`; true when it changed.
bool take_new_hash(ClipSync& clip, const std::string& hash) {
  // Comparing and setting under one lock means two paths handling the same hash cannot both see it
  // as new.
  return clip.last_hash.with([&](std::string& last) {
    if (last == hash) return false;
    last = hash;
    return true;
  });
}

std::optional<std::vector<std::uint8_t>> read_image_file(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    // Both a thrown Error and an empty result mean no bytes. recopy_history_item then reports the
    // recopy as failed.
    text = read_regular_file(path);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// A failure while handling one value is reported and ends only that value:
// the worker and the event loop go on with the next.
template <class F>
void guarded(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // Only failures derived from std::exception are caught and reported here.
    rt::report_panic(std::string("[panic] ") + what + ": " + e.what());
  }
}

}  // namespace

bool send_to_phone_enabled(Engine& engine) {
  return engine.config.with([](Config& c) { return c.settings.send_to_phone; });
}

std::uint64_t write_clipboard_value(ClipSync& clip, const ClipContent& content) {
  // last_hash is set even when no listener runs, so a listener started later still treats this
  // value as already seen.
  clip.last_hash.set(clip_hash(content));
  std::optional<ports::ClipboardHandle> handle = clip.clipboard.copy();
  if (!handle) return 0;
  return ports::clipboard_write(*handle, ports::ClipWrite::from_content(content));
}

void on_local_clipboard_change(ClipSync& clip, ClipContent content) {
  // A repeated report of the same value stops here: nothing is recorded or sent.
  if (!take_new_hash(clip, clip_hash(content))) return;
  record_history(clip, content, FROM_PC);
  send_if_allowed(clip, content);
}

void copy_text(ClipSync& clip, std::string text) {
  ClipContent content = ClipContent::from_text(std::move(text));
  // last_hash is not compared here, so the same text copied twice is recorded and sent both times.
  write_clipboard_value(clip, content);
  record_history(clip, content, FROM_PC);
  send_if_allowed(clip, content);
}

bool recopy_history_item(ClipSync& clip, std::uint64_t id) {
  // The item is copied out under the lock. Reading its file, writing the clipboard and sending all
  // happen without the lock held.
  std::optional<HistoryItem> item = clip.history.with([id](std::deque<HistoryItem>& items) {
    for (const HistoryItem& it : items) {
      if (it.id == id) return std::optional<HistoryItem>(it);
    }
    return std::optional<HistoryItem>();
  });
  if (!item) return false;
  ClipContent content;
  if (item->kind == KIND_IMAGE) {
    // An image item with no path, or with an unreadable file, returns false before anything is
    // written.
    if (!item->image) return false;
    std::optional<std::vector<std::uint8_t>> bytes = read_image_file(*item->image);
    if (!bytes) return false;
    content = ClipContent::from_png(std::move(*bytes));
  } else {
    content = ClipContent::from_text(item->text);
  }
  write_clipboard_value(clip, content);
  send_if_allowed(clip, content);

  // The id stays and `at` is refreshed. Erasing by id and then pushing to the front leaves exactly
  // one entry for this id at the newest position, even if the list changed since the copy was
  // taken.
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
  // Set unconditionally, unlike take_new_hash, so a repeat of the last value is still recorded and
  // written.
  clip.last_hash.set(clip_hash(content));
  // The history records the received bytes before any fitting, so the history keeps the original
  // image.
  record_history(clip, content, FROM_PHONE);
  std::optional<ports::ClipboardHandle> handle = clip.clipboard.copy();
  if (!handle) return;
  if (content.is_image()) {
    const bool fit = clip.engine->config.with([](Config& c) { return c.settings.fit_clipboard_history; });
    if (fit) {
      // When fit_png gives nothing, the original bytes are written unchanged.
      if (std::optional<std::vector<std::uint8_t>> fitted = image::fit_png(content.png, FIT_IMAGE_PIXELS)) {
        content.png = std::move(*fitted);
      }
    }
  }
  ports::clipboard_write(*handle, ports::ClipWrite::from_content(content));
}

namespace {

// The listener's copies, handled one at a time on the blocking pool in the
// order they came. Holds no service of the pool, so it may outlive it.
struct ChangeWorker : std::enable_shared_from_this<ChangeWorker> {
  ChangeWorker(std::weak_ptr<ClipSync> c, rt::Executor p) : clip(std::move(c)), pool(std::move(p)) {}

  void push(ClipContent content) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(content));
    // The running flag allows only one posted drain at a time. A push made while a drain runs only
    // appends to the queue.
    if (running) return;
    running = true;
    // The shared_from_this capture keeps the worker alive while the drain is queued on the pool.
    net::post(pool, [self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    for (;;) {
      ClipContent content;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
          // The flag is cleared under the same lock as the empty check. A concurrent push either
          // sees running still set and leaves its item to this drain, or sees it cleared and posts
          // a new drain.
          running = false;
          return;
        }
        content = std::move(queue.front());
        queue.pop_front();
      }
      // The weak pointer is locked per item. Once the ClipSync is gone, items still queued are
      // popped and dropped.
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

ports::ClipChange clipboard_change_callback(std::weak_ptr<ClipSync> clip, rt::Executor pool) {
  auto worker = std::make_shared<ChangeWorker>(std::move(clip), std::move(pool));
  return [worker](ClipContent content) {
    // Copies reported after the clip state is gone are dropped.
    if (worker->clip.expired()) return;
    worker->push(std::move(content));
  };
}

namespace {

std::string counted(std::uint64_t n, const char* what) {
  // Example: counted(1, "clip text") gives "1 clip text", and counted(2, "clip text") gives "2
  // clip texts".
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The received clips of each device, handled off the event loop in that
// device's order: at most one image is decoded per device at a time.
std::shared_ptr<rt::SenderLanes<ClipContent>> clip_lanes(rt::Executor pool, std::shared_ptr<ClipSync> clip) {
  const rt::Limits& limits = clip->engine->options.limits;
  rt::SenderLanes<ClipContent>::Options o;
  o.executor = std::move(pool);
  o.waiting_limits = {limits.waiting_clip_texts_per_session, limits.waiting_clip_images_per_session};
  // Kind 0 is text and 1 is image. This matches the order of waiting_limits and the dropped[0] and
  // dropped[1] slots read in the report.
  o.kind_of = [](const ClipContent& c) -> std::size_t { return c.is_image() ? 1 : 0; };
  o.report_period = limits.drop_log_period;
  o.report = [engine = clip->engine](const std::string& peer, const std::vector<std::uint64_t>& dropped) {
    std::string what;
    if (dropped[0] > 0) what = counted(dropped[0], "clip text");
    // Example: 2 texts and 1 image dropped read "2 clip texts and 1 clip image". An image-only
    // drop has no leading "and".
    if (dropped[1] > 0) what += (what.empty() ? "" : " and ") + counted(dropped[1], "clip image");
    engine->diag("[clip] dropped " + what + " from " + peer + ", too many were waiting");
  };
  o.handle = [clip](const std::string&, ClipContent content) {
    guarded("received clip", [&] { apply_received_clip(*clip, std::move(content)); });
  };
  return rt::SenderLanes<ClipContent>::create(std::move(o));
}

// The received snippet records of each device, merged off the event loop in
// that device's order.
std::shared_ptr<rt::SenderLanes<ev::SnippetSync>> snippet_lanes(rt::Executor pool, const std::shared_ptr<Engine>& engine,
                                                                EngineEventHandler on_engine_event) {
  rt::SenderLanes<ev::SnippetSync>::Options o;
  o.executor = std::move(pool);
  o.waiting_limits = {engine->options.limits.waiting_snippets_per_session};
  o.report_period = engine->options.limits.drop_log_period;
  o.report = [engine](const std::string& peer, const std::vector<std::uint64_t>& dropped) {
    engine->diag("[snippet] dropped " + counted(dropped[0], "snippet record") + " from " + peer +
                 ", too many were waiting");
  };
  o.handle = [on_engine_event = std::move(on_engine_event)](const std::string&, ev::SnippetSync sync) {
    const Event event(std::move(sync));
    guarded("engine event", [&] { on_engine_event(event); });
  };
  return rt::SenderLanes<ev::SnippetSync>::create(std::move(o));
}

// Resumes once the lanes have nothing left.
template <class T>
net::awaitable<void> until_idle(std::shared_ptr<rt::SenderLanes<T>> lanes) {
  auto [tx, rx] = rt::make_oneshot<bool>();
  // Held in a shared_ptr so the idle callback captures the one sender by copy.
  auto sender = std::make_shared<rt::OneShotSender<bool>>(std::move(tx));
  lanes->when_idle([sender] { sender->send(true); });
  co_await rx.recv();
}

}  // namespace

net::awaitable<void> sync_event_loop(rt::EventQueue<Event> events, std::shared_ptr<ClipSync> clip,
                                     EngineEventHandler on_engine_event) {
  // The blocking pool is taken from this coroutine's own executor, so the lanes and run_blocking
  // share it.
  const rt::Executor pool = rt::detail::blocking_pool_of(co_await net::this_coro::executor);
  auto clips = clip_lanes(pool, clip);
  auto snippets = snippet_lanes(pool, clip->engine, on_engine_event);
  for (;;) {
    std::optional<Event> event = co_await events.pop();
    if (!event) break;
    if (auto* received = std::get_if<ev::Clip>(&*event)) {
      clips->push(received->peer, std::move(received->content));
      continue;
    }
    // Without a handler, SnippetSync and other events are discarded, while Clip events are still
    // applied.
    if (!on_engine_event) continue;
    if (auto* sync = std::get_if<ev::SnippetSync>(&*event)) {
      std::string peer = sync->peer;  // the record moves into the lane
      snippets->push(peer, std::move(*sync));
      continue;
    }
    // The lambda captures event by reference. That holds because the loop awaits run_blocking
    // before the next pop replaces event.
    auto handle = [&on_engine_event, &event] { guarded("engine event", [&] { on_engine_event(*event); }); };
    co_await rt::run_blocking(std::move(handle));
  }
  // What the lanes took is handled before the loop ends.
  co_await until_idle(clips);
  co_await until_idle(snippets);
}

}  // namespace zelto::clip
