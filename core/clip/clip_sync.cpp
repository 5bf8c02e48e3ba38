/*
 * Builds the run's clip state and records clipboard values into its history. record_history first
 * turns the content into a payload outside the history lock, checking text or making a thumbnail.
 * Under the lock it prunes expired items and older copies of the same value, picks an id, writes
 * the image file, pushes the new item to the front and trims the list. The save to disk and the
 * on_change call come only after the lock is released. clear_history keeps the same lock, then
 * save, then announce order.
 */
#include "core/clip/clip_sync.hpp"

#include <algorithm>

#include "core/crypto/base64.hpp"
#include "core/image/png_codec.hpp"
#include "core/image/resize.hpp"
#include "core/json/atomic_file.hpp"
#include "core/util/text.hpp"

namespace zelto::clip {

namespace {

// The item's payload before the lock is taken: kind, text, thumbnail.
struct Payload {
  std::string kind;
  std::string text;
  std::optional<std::string> thumb;
};

bool is_recordable_text(const std::string& text) {
  // Invalid UTF-8 is measured on its lossy conversion, so the blank and length checks count
  // replacement characters instead of rejecting the text. The original bytes are still what gets
  // stored.
  const std::string checked = text::is_valid_utf8(text) ? text : text::utf8_lossy(text);
  if (text::trim_white_space(checked).empty()) return false;
  return text::count_scalars(checked) <= MAX_CLIP_TEXT_CHARS;
}

std::optional<Payload> payload_of(const ClipContent& content) {
  if (!content.is_image()) {
    if (!is_recordable_text(content.text)) return std::nullopt;
    return Payload{KIND_TEXT, content.text, std::nullopt};
  }
  std::optional<std::string> thumb = thumbnail_data_url(content.png);
  if (!thumb) return std::nullopt;
  // An image item carries no text. The thumbnail is its visible payload, and the PNG bytes are
  // written to a file later, under the lock.
  return Payload{KIND_IMAGE, {}, std::move(thumb)};
}

// Removes the items `drop` selects, deleting their image files.
template <class Drop>
void remove_items(std::deque<HistoryItem>& items, Drop drop) {
  for (auto it = items.begin(); it != items.end();) {
    if (drop(*it)) {
      // The file is deleted before the erase, while the item still holds its path.
      delete_history_image(*it);
      it = items.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

ClipSync::ClipSync(std::shared_ptr<Engine> engine_in, std::filesystem::path dir, std::function<void()> on_change_in,
                   rt::Clocks clocks_in, std::shared_ptr<PauseState> pause_in)
    : history_dir(std::move(dir)),
      history_file(history_dir / HISTORY_FILE_NAME),
      engine(std::move(engine_in)),
      on_change(std::move(on_change_in)),
      clocks(std::move(clocks_in)),
      pause(pause_in ? std::move(pause_in) : std::make_shared<PauseState>(clocks.steady)) {
  // load_history has already dropped expired items, items whose image file is missing and the
  // surplus, so the deque starts within the same limits that record_history keeps.
  std::vector<HistoryItem> loaded = load_history(history_dir, now_ms());
  history.set(std::deque<HistoryItem>(std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end())));
}

void ClipSync::announce() const {
  if (on_change) on_change();
}

std::optional<std::string> thumbnail_data_url(std::span<const std::uint8_t> png) {
  std::optional<image::Image> decoded = image::decode_png(png);
  if (!decoded) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> small = image::encode_png(image::thumbnail(*decoded, THUMB_MAX_SIDE));
  if (!small) return std::nullopt;
  return "data:image/png;base64," + crypto::base64_encode(*small);
}

bool record_history(ClipSync& clip, const ClipContent& content, const std::string& from) {
  const std::uint64_t now = clip.now_ms();
  const std::string hash = clip_hash(content);
  std::optional<Payload> payload = payload_of(content);  // the thumbnail is made outside the lock
  if (!payload) return false;

  const bool added = clip.history.with([&](std::deque<HistoryItem>& items) {
    // The cut-off clamps at 0 when now is within the TTL of the epoch, for example now_ms 0 from a
    // wall clock before 1970. Nothing underflows, and no item is dropped by age.
    const std::uint64_t cut_off = now > HISTORY_TTL_MS ? now - HISTORY_TTL_MS : 0;
    remove_items(items, [&](const HistoryItem& it) { return it.at < cut_off; });
    remove_items(items, [&](const HistoryItem& it) {
      if (it.kind != payload->kind) return false;
      // Images match by content hash and texts by exact text, so recording a value already present
      // moves it to the front instead of adding a duplicate.
      return content.is_image() ? it.hash == hash : it.text == content.text;
    });
    std::uint64_t id = now;
    // Example: with now 1000 and items with ids 1500 and 900, the id becomes 1501. When every id
    // is below now, the id is now. The max with 1 keeps the id nonzero when now is 0 and the list
    // is empty.
    for (const HistoryItem& it : items) id = std::max(id, it.id + 1);
    id = std::max<std::uint64_t>(id, 1);

    HistoryItem item{id, payload->kind, std::move(payload->text), from, now, std::move(payload->thumb), hash, {}};
    if (content.is_image()) {
      prepare_history_dir(clip.history_dir);
      item.image = history_image_path(clip.history_dir, id);
      // Returning false here keeps the pruning already done above in memory. The save and announce
      // after the lock are skipped.
      if (!write_private_file(*item.image, content.png)) return false;
    }
    items.push_front(std::move(item));
    // Trimming takes the oldest items from the back and deletes their image files too.
    while (items.size() > MAX_HISTORY_ITEMS) {
      delete_history_image(items.back());
      items.pop_back();
    }
    return true;
  });
  if (!added) return false;
  save_history(clip);
  clip.announce();
  return true;
}

std::vector<HistoryItem> history_snapshot(ClipSync& clip) {
  return clip.history.with([](std::deque<HistoryItem>& items) {
    return std::vector<HistoryItem>(items.begin(), items.end());
  });
}

void save_history(ClipSync& clip) {
  // The snapshot is copied under the lock; the serialization and the file write happen outside it.
  const std::string text = history_file_text(history_snapshot(clip));
  try {
    prepare_history_dir(clip.history_dir);
    json::write_file_atomic(clip.history_file, text, 0600);
  } catch (const std::exception&) {
    // The next change tries again.
  }
}

void clear_history(ClipSync& clip) {
  clip.history.with([](std::deque<HistoryItem>& items) {
    for (const HistoryItem& it : items) delete_history_image(it);
    items.clear();
  });
  save_history(clip);
  clip.announce();
}

}  // namespace zelto::clip
