/*
 * Serves a paired device's file-system requests. pcfs_handle takes the op name, run_op dispatches
 * it, and each op reads its arguments through member and read_path, so every device path passes
 * validate_path before it is mapped to a host path. Disk work goes through the host's Disk, while
 * roots, deletion and thumbnails go to the PcfsHost. pcfs_request_place and pcfs_request_large
 * look only at the request, so the engine can choose how to run it before any op starts.
 */
#include "core/files/pcfs.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "core/files/paste.hpp"
#include "core/files/tree_ops.hpp"
#include "core/files/validate_path.hpp"
#include "core/util/error.hpp"
#include "core/util/unix_time.hpp"

namespace zelto::files {
namespace {

// Returns null when req is not an object or lacks key. string_member turns both of these cases,
// and any non-string value, into empty text.
const nlohmann::json* member(const nlohmann::json& req, const char* key) {
  if (!req.is_object()) return nullptr;
  auto it = req.find(key);
  return it == req.end() ? nullptr : &*it;
}

std::string string_member(const nlohmann::json& req, const char* key) {
  const nlohmann::json* v = member(req, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The text of a required string argument, checked.
WinPath read_path(const nlohmann::json& req, const char* key) {
  const nlohmann::json* v = member(req, key);
  if (!v || !v->is_string()) throw Error(std::string("缺少参数 ") + key);
  return validate_path(v->get_ref<const std::string&>());
}

std::vector<WinPath> read_paths(const nlohmann::json& req) {
  const nlohmann::json* v = member(req, "paths");
  if (!v || !v->is_array()) throw Error("缺少参数 paths");
  std::vector<WinPath> out;
  // Items are validated in order, and a non-string item is not skipped: it goes to validate_path
  // like the rest.
  for (const auto& item : *v) out.push_back(validate_path(item.is_string() ? item.get_ref<const std::string&>() : ""));
  return out;
}

// A non-negative integer argument; none for anything else.
std::optional<std::uint64_t> read_uint(const nlohmann::json& req, const char* key) {
  const nlohmann::json* v = member(req, key);
  if (!v) return std::nullopt;
  // 7 gives 7, while -1, 2.5 or the string "7" give none. offset then defaults to 0, whereas a bad
  // m is reported as missing.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    std::int64_t n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

PcfsReply empty_reply() { return {nlohmann::json::object(), {}}; }

PcfsReply page_reply(const Page& page) {
  return {page.object, std::vector<std::uint8_t>(page.payload.begin(), page.payload.end())};
}

PcfsReply op_list(const PcfsHost& host, const nlohmann::json& req, const PcfsLimits& limits) {
  WinPath path = read_path(req, "path");
  std::uint64_t offset = read_uint(req, "offset").value_or(0);
  auto items = list_folder(host.disk(), host.disk().native(path));
  return page_reply(make_page(items, offset, string_member(req, "rid"), limits));
}

PcfsReply op_walk(const PcfsHost& host, const nlohmann::json& req, const PcfsLimits& limits) {
  WinPath path = read_path(req, "path");
  std::uint64_t offset = read_uint(req, "offset").value_or(0);
  auto items = walk_folder(host.disk(), host.disk().native(path), limits);
  return page_reply(make_page(items, offset, string_member(req, "rid"), limits));
}

PcfsReply op_stat(const PcfsHost& host, const nlohmann::json& req) {
  WinPath path = read_path(req, "path");
  // A drive root has no name of its own: the path as sent stands in.
  std::string name = path.name().value_or(string_member(req, "path"));
  struct stat st;
  // An unmapped drive counts as a missing file: both reply {"e": null}, and only other stat
  // failures throw.
  int e = ENOENT;
  if (auto native = host.disk().drives().to_native(path)) e = host.disk().stat(*native, st);
  if (e == ENOENT) return {{{"e", nullptr}}, {}};
  if (e) throw_errno(e);
  return {{{"e", to_json(list_item(name, st))}}, {}};
}

PcfsReply op_mkdir(const PcfsHost& host, const nlohmann::json& req) {
  WinPath path = read_path(req, "path");
  std::string native = host.disk().native(path);
  struct stat st;
  // lstat does not follow links, so even a dangling link at the path is refused.
  if (host.disk().lstat(native, st) == 0) throw Error("已存在同名文件或文件夹");
  make_dirs(host.disk(), native);
  return empty_reply();
}

PcfsReply op_create(const PcfsHost& host, const nlohmann::json& req) {
  WinPath path = read_path(req, "path");
  UniqueFd fd;
  // O_EXCL with O_NOFOLLOW fails when anything, even a link, is at the path, so create never
  // truncates or writes through an existing item. The 0666 mode is narrowed by the umask.
  if (int e = host.disk().open(host.disk().native(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, FsCall::create,
                               fd, 0666)) {
    throw_errno(e);
  }
  return empty_reply();
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

PcfsReply op_rename(const PcfsHost& host, const nlohmann::json& req) {
  WinPath from = read_path(req, "path");
  WinPath to = read_path(req, "to");
  // A drive root cannot be renamed (here it would move the drive's folder).
  if (from.is_root()) throw_errno(EACCES);
  const Disk& disk = host.disk();
  std::string src = disk.native(from), dst = disk.native(to);
  struct stat to_st;
  // Nothing is at the target, so this is a plain rename that still will not replace an item
  // created meanwhile.
  if (disk.lstat(dst, to_st) != 0) {
    if (int e = disk.rename(src, dst, true)) throw_errno(e);
    return empty_reply();
  }
  // Something is at `to`. Only a change of case of the same item may go on
  // (where names ignore case both names are that item); anything else would
  // replace another file.
  struct stat from_st;
  // Example: renaming "a.txt" to "A.TXT" in the same folder, where names ignore case, finds the
  // source itself at the target. The same device and inode prove this, and only then is a
  // replacing rename allowed.
  bool case_only = from.parent() == to.parent() && from.name() && to.name() &&
                   same_name_ignoring_case(*from.name(), *to.name());
  if (!case_only || disk.lstat(src, from_st) != 0 || !same_file(from_st, to_st)) {
    throw Error("已存在同名文件或文件夹");
  }
  if (int e = disk.rename(src, dst, false)) throw_errno(e);
  return empty_reply();
}

PcfsReply op_delete(const PcfsHost& host, const nlohmann::json& req) {
  std::vector<WinPath> paths = read_paths(req);
  // All paths are checked before anything is deleted, so a single drive root refuses the whole
  // request with nothing removed.
  for (const auto& p : paths) {
    if (p.is_root()) throw Error("不能删除整个磁盘");
  }
  host.delete_paths(paths);
  return empty_reply();
}

PcfsReply op_copy_move(const PcfsHost& host, const nlohmann::json& req, bool move) {
  WinPath dir = read_path(req, "dir");
  std::vector<WinPath> sources = read_paths(req);
  paste_items(host.disk(), sources, dir, move);
  return empty_reply();
}

PcfsReply op_thumb(const PcfsHost& host, const nlohmann::json& req) {
  WinPath path = read_path(req, "path");
  auto px = read_uint(req, "px");
  // A px of 1000 gives 512, a px of 10 gives 32, and no px gives 128.
  unsigned edge = px ? static_cast<unsigned>(std::clamp<std::uint64_t>(*px, 32, 512)) : 128;
  // Previews are made of regular files only.
  struct stat st;
  auto native = host.disk().drives().to_native(path);
  // stat follows links, so a link to a regular file gets a preview; folders and devices do not.
  if (!native || host.disk().stat(*native, st) != 0 || !S_ISREG(st.st_mode)) throw Error("没有预览");
  auto jpeg = host.thumbnail(path, edge);
  if (!jpeg) throw Error("没有预览");
  return {{{"mime", "image/jpeg"}}, std::move(*jpeg)};
}

PcfsReply op_setmtime(const PcfsHost& host, const nlohmann::json& req) {
  WinPath path = read_path(req, "path");
  auto m = read_uint(req, "m");
  // Unlike offset, m has no default.
  if (!m) throw Error("缺少参数 m");
  std::string native = host.disk().native(path);
  UniqueFd fd = open_regular(host.disk(), native, O_WRONLY);
  const auto times = modification_time_only(*m);
  if (int e = host.disk().set_times(fd.get(), native, times.data())) throw_errno(e);
  return empty_reply();
}

PcfsReply run_op(const PcfsHost& host, const std::string& op, const nlohmann::json& req, const PcfsLimits& limits) {
  if (op == "roots") return {host.places(), {}};
  if (op == "list") return op_list(host, req, limits);
  if (op == "walk") return op_walk(host, req, limits);
  if (op == "stat") return op_stat(host, req);
  if (op == "mkdir") return op_mkdir(host, req);
  if (op == "create") return op_create(host, req);
  if (op == "rename") return op_rename(host, req);
  if (op == "delete") return op_delete(host, req);
  if (op == "copy") return op_copy_move(host, req, false);
  if (op == "move") return op_copy_move(host, req, true);
  if (op == "thumb") return op_thumb(host, req);
  if (op == "setmtime") return op_setmtime(host, req);
  // A missing op key reaches here as empty text and fails the same way.
  throw Error("不支持的操作：" + op);
}

}  // namespace

PcfsReply pcfs_handle(const PcfsHost& host, const nlohmann::json& request, const PcfsLimits& limits) {
  try {
    return run_op(host, string_member(request, "op"), request, limits);
  } catch (const std::system_error& e) {
    throw Error(io_error_text(e));
  }
}

rt::Place pcfs_request_place(const PcfsHost& host, const nlohmann::json& request) {
  const rt::Place every{"places", "位置"};
  std::string named;
  // path is tried before dir. {"op":"copy","dir":"D:\x","paths":["C:\a"]} waits in the place of
  // D:\x, because paths is looked at only when neither key holds a string.
  for (const char* key : {"path", "dir"}) {
    if (const nlohmann::json* v = member(request, key); v && v->is_string()) {
      named = v->get<std::string>();
      break;
    }
  }
  if (named.empty()) {
    if (const nlohmann::json* v = member(request, "paths"); v && v->is_array() && !v->empty() && (*v)[0].is_string())
      named = (*v)[0].get<std::string>();
  }
  if (named.empty() || string_member(request, "op") == "roots") return every;
  // When validate_path throws or the drive is unmapped, the request runs under every.
  try {
    std::optional<std::string> native = host.disk().drives().to_native(validate_path(named));
    if (native) return host.disk().place_of(*native);
  } catch (const std::exception&) {
    // A path the op itself refuses: it waits on nothing.
  }
  return every;
}

// Only walk counts as large; list and every other op do not.
bool pcfs_request_large(const nlohmann::json& request) { return string_member(request, "op") == "walk"; }

}  // namespace zelto::files
