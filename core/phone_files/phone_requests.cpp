/*
 * Implements the phone request helpers. EnginePhoneAccess adapts the engine's free functions to
 * PhoneEngine; it holds nothing but the engine pointer and repacks each started job into a
 * StartedTransfer. paged_phone_list drives repeated fs_request calls through page_entries and
 * next_offset, counting pages, entries and payload bytes against ListingLimits. The remaining
 * functions check and build phone path names without touching the engine.
 */
#include "core/phone_files/phone_requests.hpp"

#include "core/engine/fs_requests.hpp"
#include "core/json/reader.hpp"

namespace zelto::files {

const char* const PHONE_SILENT = "手机没有响应（手机 App 可能需要更新）";
const char* const LIST_TOO_LONG = "手机返回的列表过长，已停止读取";
const char* const TRANSFER_STALLED = "传输长时间没有进展，已停止";

std::chrono::milliseconds phone_op_timeout(const PhoneTimings& t, std::string_view op) {
  // Only these exact spellings match; any other op, including a differently cased one, gets
  // other_op.
  if (op == "delete" || op == "copy" || op == "move") return t.long_op;
  if (op == "roots" || op == "status") return t.quick_op;
  return t.other_op;
}

namespace {

class EnginePhoneAccess final : public PhoneEngine {
 public:
  explicit EnginePhoneAccess(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  net::awaitable<FsReply> fs_request(std::string peer, std::string op, json::Value args,
                                     std::chrono::milliseconds timeout) override {
    co_return co_await zelto::fs_request(engine_, std::move(peer), std::move(op), std::move(args), timeout);
  }
  net::awaitable<StartedTransfer> send_file(std::string peer, std::string path, std::string phone_dir) override {
    FileJob job = co_await send_file_job(engine_, std::move(peer), std::move(path), std::move(phone_dir), std::nullopt);
    co_return StartedTransfer{std::move(job.id), std::move(job.outcome), std::move(job.activity)};
  }
  net::awaitable<StartedTransfer> pull_file(std::string peer, std::string phone_path, std::string dest) override {
    PullJob job = co_await zelto::pull_file(engine_, std::move(peer), std::move(phone_path), std::move(dest));
    // The pull's rid becomes the transfer id.
    co_return StartedTransfer{std::move(job.rid), std::move(job.outcome), std::move(job.activity)};
  }
  void cancel_transfer(const std::string& peer, const std::string& transfer_id) override {
    zelto::cancel_transfer(*engine_, peer, transfer_id);
  }

 private:
  std::shared_ptr<Engine> engine_;
};

std::vector<json::Value> page_entries(const proto::Bytes& payload) {
  // The bytes are read as text in place through a view that is valid only while `payload` lives.
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::vector<json::Value> out;
  json::Reader reader(text);
  reader.read_seq([&] { out.push_back(reader.read_value()); });
  reader.end();
  return out;
}

std::optional<std::uint64_t> next_offset(const json::Value& header) {
  if (!header.is_object()) return std::nullopt;
  auto it = header.find("next");
  // A missing or non-integer `next` ends the listing.
  if (it == header.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are taken as they are. A signed value counts only when it is not negative, so
  // "next": -1 ends the listing just like a missing `next`.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace

std::shared_ptr<PhoneEngine> engine_phone_access(std::shared_ptr<Engine> engine) {
  return std::make_shared<EnginePhoneAccess>(std::move(engine));
}

net::awaitable<std::vector<json::Value>> paged_phone_list(std::shared_ptr<PhoneEngine> engine, std::string peer,
                                                          std::string folder, std::string op,
                                                          std::chrono::milliseconds page_timeout,
                                                          ListingLimits limits) {
  std::vector<json::Value> all;
  std::uint64_t offset = 0;
  std::size_t pages = 0;
  std::size_t bytes = 0;
  for (;;) {
    json::Value args{{"path", folder}, {"offset", offset}};
    FsReply reply = co_await engine->fs_request(peer, op, std::move(args), page_timeout);
    ++pages;
    // Counted before the page is decoded: its objects take several times its bytes.
    bytes += reply.payload.size();
    // The total is cumulative: pages that add up past 64 MiB fail even when the last page on its
    // own is small.
    if (bytes > limits.bytes) throw Error(LIST_TOO_LONG);
    std::vector<json::Value> page = page_entries(reply.payload);
    // The raw bytes are freed before the next page is awaited, so only decoded entries are kept in
    // memory.
    reply.payload = {};
    // all.size() never exceeds limits.entries at this point, so the subtraction cannot wrap. With
    // a limit of 100000 and 99990 entries held, a page of 11 fails and a page of 10 passes.
    if (page.size() > limits.entries - all.size()) throw Error(LIST_TOO_LONG);
    const bool empty = page.empty();
    for (auto& e : page) all.push_back(std::move(e));
    std::optional<std::uint64_t> next = next_offset(reply.header);
    if (!next) co_return all;
    // `next` must be strictly greater than the offset asked for: offset 200 answered with next 200
    // would fetch the same page forever. A page that is empty yet names a next page is refused as
    // well.
    if (*next <= offset || empty) throw Error("手机端操作失败");
    // Another page would pass the limit.
    if (pages >= limits.pages) throw Error(LIST_TOO_LONG);
    offset = *next;
  }
}

std::string phone_join(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

std::optional<std::string> phone_last_piece(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A view of three characters puts the NUL itself into the search set; a plain C string would end
  // before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::vector<std::string>> plain_pieces(std::string_view relative) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    // With npos as the count, substr takes the rest of the string. So "" yields one empty piece,
    // and "a//b" or "a/" hits an empty piece; each of these returns none.
    std::string_view piece = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!is_plain_name(piece)) return std::nullopt;
    out.emplace_back(piece);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string local_name_of(std::string_view phone_path) {
  auto last = phone_last_piece(phone_path);
  // "/x/.." and "/" both fall back to "file".
  if (!last || !is_plain_name(*last)) return "file";
  return *last;
}

std::string shown_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0') {
      // Only NUL bytes are replaced; every other byte, including invalid UTF-8, is copied
      // unchanged.
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

std::string staged_name_of(std::string_view phone_path) {
  // Unlike local_name_of, trailing slashes are not stripped here, so "/a/b/" leaves an empty piece
  // and is staged as "file".
  std::size_t slash = phone_path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? phone_path : phone_path.substr(slash + 1);
  return is_plain_name(last) ? std::string(last) : "file";
}

}  // namespace zelto::files
