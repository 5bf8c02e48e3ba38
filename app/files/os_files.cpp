/*
 * Moves file lists between host paths and other programs. For a copy, file_uris_of checks each
 * path with checked_host_path and turns it into a file URI, file_list_write packs the URIs as two
 * clipboard targets, and os_copy writes them and returns the write's number. For a paste,
 * os_clip_files compares that number with the sink's own write, fetches either target and keeps
 * the files that map into a drive. os_drag posts a drag to the UI loop and waits on a oneshot for
 * its outcome.
 */
#include "app/files/os_files.hpp"

#include <unistd.h>

#include "app/files/file_desk.hpp"
#include "core/config/config.hpp"
#include "core/files/page_path.hpp"
#include "core/files/uri_list.hpp"
#include "core/rt/oneshot.hpp"
#include "core/util/error.hpp"

namespace zelto::app {

std::vector<std::string> file_uris_of(const files::DriveMap& drives, const std::vector<std::string>& paths) {
  std::vector<std::string> uris;
  for (const auto& p : paths) uris.push_back(files::file_uri(checked_host_path(drives, p)));
  return uris;
}

ports::ClipWrite file_list_write(const std::vector<std::string>& uris) {
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  return ports::ClipWrite::from_targets({
      ports::ClipTarget{files::TARGET_URI_LIST, bytes(files::uri_list_text(uris))},
      ports::ClipTarget{files::TARGET_GNOME_COPIED_FILES, bytes(files::gnome_copied_files_text(uris))},
  });
}

namespace {
const char* const NO_CLIPBOARD = "剪贴板不可用";
}  // namespace

std::uint64_t os_copy(const std::optional<ports::ClipboardHandle>& clipboard, const files::DriveMap& drives,
                      const std::vector<std::string>& paths) {
  // URIs are built before the clipboard is checked, so a bad path throws "找不到这个位置" even when there
  // is no clipboard.
  std::vector<std::string> uris = file_uris_of(drives, paths);
  if (!clipboard) throw Error(NO_CLIPBOARD);
  std::uint64_t seq = ports::clipboard_write(*clipboard, file_list_write(uris));
  // A write numbered 0 is taken as one that did not happen.
  if (seq == 0) throw Error(NO_CLIPBOARD);
  return seq;
}

json::Value os_clip_files(const std::optional<ports::ClipboardHandle>& clipboard, const files::DriveMap& drives,
                          std::uint64_t since, const std::string& hostname) {
  if (!clipboard) return nullptr;
  ports::ClipboardSink& sink = clipboard->sink();
  // The program's own write is still there: nothing new to paste.
  if (since != 0 && sink.owned_write() == since) return nullptr;
  std::optional<ports::ClipTarget> list =
      sink.fetch({files::TARGET_URI_LIST, files::TARGET_GNOME_COPIED_FILES}, ports::MAX_READ_TEXT_BYTES);
  if (!list) return nullptr;
  std::string_view text(reinterpret_cast<const char*>(list->bytes.data()), list->bytes.size());
  json::Value paths = json::Value::array();
  for (const std::string& native : files::file_paths_of(text, hostname)) {
    // Only files our pages can name: inside a drive, in a form they can carry.
    if (auto page = files::native_to_page(drives, native)) paths.push_back(host_form(drives, *page));
  }
  // An empty result is null rather than an empty array.
  if (paths.empty()) return nullptr;
  return paths;
}

// Empty when the host name cannot be had.
std::string host_name() { return zelto::host_name().value_or(""); }

net::awaitable<bool> os_drag(std::shared_ptr<platform::UiLoop> ui, std::shared_ptr<platform::WindowShell> windows,
                             ipc::Caller caller, std::vector<std::string> uris) {
  if (!caller.window || !windows) throw Error(NOT_A_WINDOW);
  auto [tx, rx] = rt::make_oneshot<bool>();
  // The sender sits in a shared_ptr so the copyable callbacks can hold it.
  auto sender = std::make_shared<rt::OneShotSender<bool>>(std::move(tx));
  ui->post([windows, label = caller.label, uris = std::move(uris), sender] {
    windows->drag_files(label, uris, [sender](bool dragged) { sender->send(dragged); });
  });
  // recv gives nothing when the sender went away without sending, for example when the callback
  // was never called.
  std::optional<bool> dragged = co_await rx.recv();
  if (!dragged) throw Error("channel closed");
  co_return *dragged;
}

}  // namespace zelto::app
