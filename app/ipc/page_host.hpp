#pragma once
// The page host: the program's pages served over HTTP on 127.0.0.1 for a
// browser (ZELTO_PAGE_HOST=1), with the bridge over a WebSocket instead of a
// window's message handler. Tests drive the real pages in Chromium through it.
//
// Everything lives under http://127.0.0.1:<port>/<token>/, where the token is
// 64 hexadecimal digits from 256 random bits, compared in constant time. A
// request is refused with 403 when its token, its Host or (where given, and
// always for the WebSocket) its Origin is not the host's own; any name that is
// not exactly one of the embedded files is 404. Pages get bridge.js inserted
// first. The bridge's socket is /<token>/ws/<page>; the page names the label
// (index.html "main", files.html "files", quick.html "quick"). A message over
// 16 MiB closes the socket.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ipc/page_bridge.hpp"
#include "core/rt/net.hpp"

namespace zelto::app {

inline constexpr std::size_t PAGE_HOST_MESSAGE_MAX = 16 * 1024 * 1024;

// The label of the page that a file name serves.
std::string label_for_page(std::string_view page);

// The answer to one request, before anything is read or written: what the
// checks above decide. `file` is the asset (or, for a socket, the page).
struct RequestVerdict {
  unsigned status = 404;  // 200, 403, 404 or 405
  std::string file;
};
RequestVerdict check_request(std::string_view method, std::string_view target, std::optional<std::string_view> host,
                             std::optional<std::string_view> origin, bool websocket, std::uint16_t port,
                             std::string_view token);

// An HTML page with the bridge's script inserted first in its head.
std::string with_bridge_script(std::string_view html);

struct PageHostOptions {
  // After a failed accept (most often no free descriptor, which persists)
  // the host waits this long before it accepts again, so it never spins.
  std::chrono::milliseconds accept_pause{100};
  // Lines for the standard error stream; empty: the real one.
  std::function<void(const std::string&)> log;
};

class PageHost : public std::enable_shared_from_this<PageHost> {
 public:
  // Listens on 127.0.0.1 at a free port and serves on `executor`. Throws on a
  // failed listen.
  static std::shared_ptr<PageHost> start(rt::Executor executor, std::shared_ptr<PageBridge> bridge,
                                         PageHostOptions options = {});

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // http://127.0.0.1:<port>/<token>/index.html
  std::string url() const;
  // Stops accepting; open sockets end with the runtime. Any thread.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace zelto::app
