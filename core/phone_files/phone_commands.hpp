#pragma once
// The pages' commands on a connected phone's files: list a folder, pass any
// op on, fetch a preview, open a phone file on the PC, and stage phone files
// as PC files for a drag or a copy to other programs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/files/drive_map.hpp"
#include "core/phone_files/phone_requests.hpp"
#include "core/rt/guarded.hpp"

namespace zelto::files {

// {"entries": every entry of every page, "path": the path given}.
net::awaitable<json::Value> phone_list(std::shared_ptr<PhoneEngine> engine, PhoneTimings timings, std::string peer,
                                       std::string path);

// Sends the op with `args` under the op's time limit; the reply's header
// object as the phone sent it (its payload is dropped).
net::awaitable<json::Value> phone_fs(std::shared_ptr<PhoneEngine> engine, PhoneTimings timings, std::string peer,
                                     std::string op, json::Value args);

// "data:image/jpeg;base64," and the reply's payload in standard Base64.
net::awaitable<std::string> phone_thumb(std::shared_ptr<PhoneEngine> engine, PhoneTimings timings, std::string peer,
                                        std::string path, std::uint32_t px);

// Creates a private folder (mode 0700, owned by this user, not a link) and
// its missing parents; an existing one is checked the same way. Throws
// zelto::Error.
void make_private_folder(const std::filesystem::path& folder);

// A fresh folder named by 16 random hexadecimal characters inside `parent`
// (private, created exclusively).
std::filesystem::path fresh_hex_folder(const std::filesystem::path& parent);

// Pulls the phone file into a fresh folder of `folder` under its own name
// (local_name_of) and hands the local path to `open`. Errors: the pull's
// text, "已取消" when its outcome can no longer come.
net::awaitable<void> phone_open(std::shared_ptr<PhoneEngine> engine, std::filesystem::path folder, std::string peer,
                                std::string path, std::function<void(const std::string& native)> open);

// A phone file as the page names it for staging.
struct PhoneFileRef {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};

struct StagedKey {
  std::string peer;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  auto operator<=>(const StagedKey&) const = default;
};

// The copies staged in this run: (device, phone path, size, mtime) -> host path.
using Staged = rt::Guarded<std::map<StagedKey, std::string>>;

// One local path per file, in order, as page paths of `drives` (a host path
// without one is given as it is). A file staged before whose copy is still a
// regular file is not pulled again; any other is pulled into a fresh folder
// of `staging` under staged_name_of. The first failure ends the command with
// "<name>：<reason>" ("已取消" when the outcome can no longer come); files
// staged before it stay staged.
net::awaitable<std::vector<std::string>> stage_phone(std::shared_ptr<PhoneEngine> engine,
                                                     std::shared_ptr<Staged> staged, std::filesystem::path staging,
                                                     DriveMap drives, std::string peer,
                                                     std::vector<PhoneFileRef> files);

}  // namespace zelto::files
