/*
 * Routes each opened message of a live session to its handler by its "t" kind. A chunk is handed
 * over before the message is unwrapped, so its payload stays in the record it was opened in. Every
 * other message becomes a WireMessage whose "id" and kind are read once. Depending on the kind it
 * is then answered on the session's sender, turned into an engine event, or passed to the transfer
 * and file-browsing handlers. Unknown kinds fall through without effect.
 */
#include "core/engine/dispatch.hpp"

#include "core/engine/fs_requests.hpp"
#include "core/engine/transfer.hpp"
#include "core/util/text.hpp"

namespace zelto {

namespace {

using proto::header_opt_text;
using proto::header_str;
using proto::header_text;
using proto::WireMessage;

void on_notification(SessionContext& ctx, const WireMessage& m) {
  emit_event(*ctx.engine, ev::PhoneNotification{ctx.peer_id, header_text(m, "pkg"), header_text(m, "app"),
                                                header_text(m, "title"), header_text(m, "text")});
}

void on_sms(SessionContext& ctx, const WireMessage& m, bool code_only) {
  std::optional<std::string> code = header_opt_text(m, "code");
  // Only the code is dropped when it is too long: an "sms.new" still emits its sender and body
  // without it, while an "sms.code" is then skipped entirely.
  if (code && code->size() > MAX_SMS_CODE_BYTES) code.reset();
  if (code_only && !code) return;
  emit_event(*ctx.engine, ev::Sms{ctx.peer_id, header_opt_text(m, "from"), header_opt_text(m, "body"), code,
                                  header_opt_text(m, "source")});
}

void on_open_url(SessionContext& ctx, const WireMessage& m) {
  std::optional<std::string> url = header_str(m, "url");
  if (!url) return;
  // Only http and https URLs of at most 8191 bytes become events; every other scheme is ignored.
  bool web = url->starts_with("https://") || url->starts_with("http://");
  if (!web || url->size() > MAX_URL_BYTES) return;
  emit_event(*ctx.engine, ev::OpenUrl{ctx.peer_id, *url});
}

void on_clip_text(SessionContext& ctx, const WireMessage& m, const std::string& id) {
  // This check comes before the size limit: when ctx.seen.remember refuses the id, the clip is
  // dropped whatever its size.
  if (!ctx.seen.remember(id)) return;
  if (m.payload.size() > MAX_CLIP_TEXT) return;
  emit_event(*ctx.engine, ev::Clip{ClipContent::from_text(text::utf8_lossy(m.payload)), ctx.peer_id});
}

void on_snippet(SessionContext& ctx, const WireMessage& m) {
  if (!ctx.snippet_peer) return;  // phones and the companion app take no part in snippet sync
  if (!m.header.is_object()) return;
  auto it = m.header.find("snippet");
  if (it == m.header.end() || !it->is_object()) return;
  if (auto snippet = snippet_from_value(*it)) emit_event(*ctx.engine, ev::SnippetSync{*snippet, ctx.peer_id});
}

void on_unpaired(SessionContext& ctx) {
  unpair_peer(*ctx.engine, ctx.peer_id);  // a save error ends the session without an event
  // The event comes before the throw, because the throw ends the session.
  emit_event(*ctx.engine, ev::PeerDisconnected{ctx.peer_id});
  throw Error("peer unpaired");
}

}  // namespace

net::awaitable<void> dispatch_message(SessionContext& ctx, proto::OpenedMessage opened) {
  // The kind is tested on the opened header, so a chunk never goes through take().
  if (proto::header_str(opened.header, "t") == "chunk") {
    co_await handle_chunk(ctx, opened);
    co_return;
  }
  WireMessage m = std::move(opened).take();
  // A missing id becomes the empty string; on_clip_text and the file.cancel branch receive it as
  // is.
  const std::string id = header_str(m, "id").value_or("");
  const std::string kind = proto::message_kind(m);

  if (kind == "ping") {
    json::Value pong{{"t", "pong"}};
    co_await send_header(ctx.sender, std::move(pong));
  } else if (kind == "notif") {
    on_notification(ctx, m);
  } else if (kind == "sms.new") {
    on_sms(ctx, m, false);
  } else if (kind == "sms.code") {
    on_sms(ctx, m, true);
  } else if (kind == "open.url") {
    on_open_url(ctx, m);
  } else if (kind == "clip.text") {
    on_clip_text(ctx, m, id);
  } else if (kind == "clip.image") {
    handle_clip_image(ctx, m);
  } else if (kind == "snippet.sync") {
    on_snippet(ctx, m);
  } else if (kind == "unpaired") {
    on_unpaired(ctx);
  } else if (kind == "fs") {
    if (!remote_browse_allowed(*ctx.engine)) {
      // The refusal still answers with an fs.res that echoes the request's "rid" (empty when
      // absent).
      json::Value refusal{{"t", "fs.res"}, {"rid", header_str(m, "rid").value_or("")}, {"ok", false},
                          {"error", BROWSE_REFUSED}};
      co_await send_header(ctx.sender, std::move(refusal));
    } else {
      co_await handle_fs(ctx, m);
    }
  } else if (kind == "fs.res") {
    co_await handle_fs_res(ctx, m);
  } else if (kind == "file.offer") {
    co_await handle_file_offer(ctx, m);
  } else if (kind == "file.accept") {
    co_await handle_file_accept(ctx, m);
  } else if (kind == "file.reject") {
    handle_file_reject(ctx, m);
  } else if (kind == "file.cancel") {
    // A cancel first tries a pull stream with this id for the peer; only when none is cancelled is
    // it treated as the cancel of an incoming transfer.
    if (!cancel_pull_stream(*ctx.engine, ctx.peer_id, id)) handle_incoming_cancel(ctx, id);
  } else if (kind == "end") {
    co_await handle_end(ctx, m);
  }
  // Every other kind ("pong", "hello", "file.done", "service.stop", ...) is ignored.
}

}  // namespace zelto
