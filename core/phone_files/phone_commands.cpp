/*
 * Carries out the pages' phone commands through PhoneEngine. A listing goes through
 * paged_phone_list, and other ops and previews go through fs_request with a limit taken from
 * PhoneTimings. Opening and staging pull a phone file into a fresh private folder that
 * fresh_hex_folder makes on a blocking thread. pull_and_wait turns a started pull into a Pulled
 * result; on failure, phone_open and stage_phone try to remove that folder and throw. stage_phone
 * reads and writes the shared Staged map only through its guard, so a copy staged by an earlier
 * call can be reused.
 */
#include "core/phone_files/phone_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto/base64.hpp"
#include "core/crypto/bytes.hpp"
#include "core/files/local_ops.hpp"
#include "core/files/page_path.hpp"
#include "core/rt/blocking.hpp"
#include "core/util/error.hpp"
#include "core/util/os_error.hpp"

namespace zelto::files {

namespace fs = std::filesystem;

net::awaitable<json::Value> phone_list(std::shared_ptr<PhoneEngine> engine, PhoneTimings timings, std::string peer,
                                       std::string path) {
  std::vector<json::Value> entries =
      co_await paged_phone_list(engine, peer, path, "list", timings.list_page, timings.listing);
  json::Value list = json::Value::array();
  for (auto& e : entries) list.push_back(std::move(e));
  co_return json::Value{{"entries", std::move(list)}, {"path", path}};
}

net::awaitable<json::Value> phone_fs(std::shared_ptr<PhoneEngine> engine, PhoneTimings timings, std::string peer,
                                     std::string op, json::Value args) {
  // The limit is chosen by the exact op: "move" gets long_op (1800 s by default), while "list"
  // sent through here gets other_op.
  const std::chrono::milliseconds limit = phone_op_timeout(timings, op);
  FsReply reply = co_await engine->fs_request(std::move(peer), std::move(op), std::move(args), limit);
  co_return std::move(reply.header);
}

net::awaitable<std::string> phone_thumb(std::shared_ptr<PhoneEngine> engine, PhoneTimings timings, std::string peer,
                                        std::string path, std::uint32_t px) {
  json::Value args{{"path", path}, {"px", px}};
  FsReply reply = co_await engine->fs_request(std::move(peer), "thumb", std::move(args), timings.thumb);
  // The MIME type is fixed here and is not read from the reply.
  co_return "data:image/jpeg;base64," + crypto::base64_encode(reply.payload);
}

void make_private_folder(const fs::path& folder) {
  std::error_code ec;
  // Errors from creating the parents are ignored. A missing parent then shows up as mkdir's error
  // below. The comparison keeps a root such as "/", whose parent path is itself, from being
  // handled as its own parent.
  if (folder.has_parent_path() && folder.parent_path() != folder) fs::create_directories(folder.parent_path(), ec);
  // EEXIST is accepted, so whatever already has this name is checked below rather than refused at
  // once.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw Error(folder.string() + ": " + os_error_text(errno));
  struct stat st;
  // lstat rather than stat, so a symbolic link at this name fails S_ISDIR and is refused instead
  // of followed.
  if (::lstat(folder.c_str(), &st) != 0) throw Error(folder.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) throw Error(folder.string() + ": 不是本用户的文件夹");
  // chmod runs only when a group or other bit is set: a mode of 0755 becomes 0700, and a mode of
  // 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    throw Error(folder.string() + ": " + os_error_text(errno));
  }
}

fs::path fresh_hex_folder(const fs::path& parent) {
  make_private_folder(parent);
  // mkdir fails with EEXIST on a name that is taken, so a collision retries with a new id. Any
  // other error throws at once, and sixteen collisions in a row throw with the EEXIST text.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path folder = parent / crypto::random_hex_id();
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) throw Error(folder.string() + ": " + os_error_text(errno));
  }
  throw Error(parent.string() + ": " + os_error_text(EEXIST));
}

namespace {

const char* const CANCELLED = "已取消";

// The end of a pull as the commands see it.
struct Pulled {
  bool ok = false;
  bool lost = false;  // the outcome can no longer come
  std::string error;
};

net::awaitable<Pulled> pull_and_wait(std::shared_ptr<PhoneEngine> engine, std::string peer, std::string path,
                                     std::string dest) {
  StartedTransfer t = co_await engine->pull_file(std::move(peer), std::move(path), std::move(dest));
  // No value means the outcome channel closed without one, which is the lost case reported with
  // CANCELLED.
  std::optional<TransferOutcome> outcome = co_await t.outcome.recv();
  if (!outcome) co_return Pulled{false, true, CANCELLED};
  co_return Pulled{outcome->ok, false, outcome->error};
}

// rmdir removes the folder only when it is empty, and its result is ignored, so a folder that
// still holds a partly written file stays.
void remove_empty_folder(const fs::path& folder) { ::rmdir(folder.c_str()); }

bool is_regular_file(const std::string& path) {
  struct stat st;
  // A link to a regular file does not count, because lstat looks at the link itself.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

net::awaitable<void> phone_open(std::shared_ptr<PhoneEngine> engine, fs::path folder, std::string peer,
                                std::string path, std::function<void(const std::string& native)> open) {
  // The name is taken before `path` is moved into the pull.
  const std::string name = local_name_of(path);
  auto make = [folder] { return fresh_hex_folder(folder); };
  fs::path where = co_await rt::run_blocking(std::move(make));
  const std::string local = (where / name).string();
  Pulled pulled = co_await pull_and_wait(engine, std::move(peer), std::move(path), local);
  if (!pulled.ok) {
    remove_empty_folder(where);
    throw Error(pulled.error);
  }
  open(local);
}

net::awaitable<std::vector<std::string>> stage_phone(std::shared_ptr<PhoneEngine> engine,
                                                     std::shared_ptr<Staged> staged, fs::path staging,
                                                     DriveMap drives, std::string peer,
                                                     std::vector<PhoneFileRef> files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    // Size and mtime are part of the key, so a phone file changed since it was staged misses the
    // map and is pulled again.
    const StagedKey key{peer, f.path, f.size, f.mtime};
    // The path is copied out under the guard, so the lock is not held across the awaits below.
    std::optional<std::string> known = staged->with([&](std::map<StagedKey, std::string>& m) {
      auto it = m.find(key);
      return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    std::string local;
    // A copy that was deleted or replaced by a non-file is pulled again, and insert_or_assign then
    // overwrites its old entry.
    if (known && is_regular_file(*known)) {
      local = *known;
    } else {
      const std::string name = staged_name_of(f.path);
      auto make = [staging] { return fresh_hex_folder(staging); };
      fs::path where = co_await rt::run_blocking(std::move(make));
      local = (where / name).string();
      Pulled pulled = co_await pull_and_wait(engine, peer, f.path, local);
      if (!pulled.ok) {
        remove_empty_folder(where);
        // A lost outcome throws the bare CANCELLED text; any other failure is prefixed with the
        // staged name, for example "photo.jpg：" followed by the reason.
        throw Error(pulled.lost ? pulled.error : name + "：" + pulled.error);
      }
      staged->with([&](std::map<StagedKey, std::string>& m) { m.insert_or_assign(key, local); });
    }
    out.push_back(native_to_page(drives, local).value_or(local));
  }
  co_return out;
}

}  // namespace zelto::files
