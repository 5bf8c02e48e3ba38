/*
 * Serves a browsing device's requests for places, deletions and thumbnails over the desk's disk.
 * places lists the known folders that answered in time and are folders, then the drive volumes.
 * delete_paths maps each wire path to its host path and sends them to the Trash in order.
 * thumbnail reads a regular file of bounded size and hands it to the picture previewer.
 * ask_folders checks the known folders on the outside pool with a deadline, so a mount that hangs
 * costs only the wait.
 */
#include "app/files/pcfs_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "core/files/page_path.hpp"
#include "core/files/tree_ops.hpp"
#include "core/image/preview.hpp"
#include "core/util/error.hpp"

namespace zelto::app {

// Stops at the first failure: with [a, b, c] and b failing, a stays trashed and c is never tried.
std::optional<platform::TrashFailure> recycle_delete(platform::Trash& trash, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (std::optional<platform::TrashFailure> failure = trash.trash(p)) return failure;
  }
  return std::nullopt;
}

namespace {

std::string hex_code(int code) {
  char hex[16];
  // Negative codes are printed as unsigned: 2 gives "0x2", and -1 gives "0xffffffff", which still
  // fits the 16 bytes.
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
  return std::string("0x") + hex;
}

}  // namespace

std::string recycle_failure_text(const platform::TrashFailure& failure) {
  return "删除失败（" + hex_code(failure.code) + "）";
}

UserText recycle_failure_user_text(const platform::TrashFailure& failure) {
  std::string_view words = OTHER_OS_ERROR_WORDS;
  // An err of 0, or one without words of its own, keeps the generic words.
  if (failure.err) words = os_error_words(failure.err).value_or(OTHER_OS_ERROR_WORDS);
  // The detail is the Trash's message followed by the hex code in full-width brackets, or the hex
  // code alone when there is no message.
  std::string detail = failure.message.empty() ? hex_code(failure.code) : failure.message + "（" + hex_code(failure.code) + "）";
  return UserText{"删除失败：" + std::string(words), std::move(detail)};
}

namespace {

struct KnownFolderName {
  platform::KnownFolder folder;
  const char* name;
};
// The order here is the order in which the places are listed.
constexpr KnownFolderName KNOWN_PLACES[] = {
    {platform::KnownFolder::desktop, "桌面"},   {platform::KnownFolder::downloads, "下载"},
    {platform::KnownFolder::documents, "文档"}, {platform::KnownFolder::pictures, "图片"},
    {platform::KnownFolder::videos, "视频"},
};

// The answers of ask_folders, filled in by the jobs; shared with jobs that
// may answer after the asker has stopped waiting.
struct FolderAnswers {
  std::mutex m;
  std::condition_variable cv;
  std::vector<FolderAnswer> answers;
  // Counts the jobs still to answer; a job the pool refuses is taken off at once, so the wait can
  // end early.
  std::size_t left = 0;
};

FolderAnswer ask_folder(const files::Disk& disk, const std::string& native) {
  struct stat st;
  // The stat goes through the disk, so a fault hook on the path makes the folder read as absent;
  // the answer is always marked as answered.
  return FolderAnswer{true, disk.stat(native, st) == 0 && S_ISDIR(st.st_mode)};
}

}  // namespace

std::vector<FolderAnswer> ask_folders(rt::OutsideWork* outside, const files::Disk& disk,
                                      const std::vector<std::string>& natives, rt::Duration give_up) {
  // Without a pool, each folder is checked in turn on the caller's thread, with no deadline.
  if (!outside) {
    std::vector<FolderAnswer> out;
    for (const auto& n : natives) out.push_back(ask_folder(disk, n));
    return out;
  }
  auto shared = std::make_shared<FolderAnswers>();
  shared->answers.resize(natives.size());
  shared->left = natives.size();
  // The jobs hold their own copy of the disk, since they may run after this call has returned.
  auto held_disk = std::make_shared<const files::Disk>(disk);
  for (std::size_t i = 0; i < natives.size(); ++i) {
    auto found = std::make_shared<FolderAnswer>();
    // The job writes only its own `found`; the answer copies it into the shared slot under the
    // lock.
    auto job = [found, held_disk, native = natives[i]] { *found = ask_folder(*held_disk, native); };
    auto answer = [shared, found, i] {
      std::lock_guard lock(shared->m);
      shared->answers[i] = *found;
      --shared->left;
      shared->cv.notify_all();
    };
    const auto started = outside->try_start(disk.place_of(natives[i]).key, std::move(job), std::move(answer));
    // A refused job leaves its slot at its default value.
    if (!rt::OutsideWork::taken(started)) {
      std::lock_guard lock(shared->m);
      --shared->left;  // a place that is full does not answer now
    }
  }
  std::unique_lock lock(shared->m);
  // Returns when every job has answered or `give_up` has passed. Answers that arrive later land in
  // the shared block, which no caller reads any more.
  shared->cv.wait_for(lock, give_up, [&] { return shared->left == 0; });
  return shared->answers;
}

std::vector<KnownPlace> known_places(const platform::KnownFolders& folders, const files::Disk& disk,
                                     rt::OutsideWork* outside, rt::Duration give_up) {
  std::vector<KnownPlace> candidates;
  std::vector<std::string> natives;
  for (const auto& [folder, name] : KNOWN_PLACES) {
    std::optional<std::string> native = folders.path(folder);
    if (!native) continue;
    // Folders outside every drive are skipped, in step with `natives`, so `answers[i]` matches
    // `candidates[i]`.
    std::optional<std::string> page = files::native_to_page(disk.drives(), *native);
    if (!page) continue;
    candidates.push_back(KnownPlace{name, *page, true});
    natives.push_back(*native);
  }
  std::vector<FolderAnswer> answers = ask_folders(outside, disk, natives, give_up);
  std::vector<KnownPlace> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Only folders that answered and turned out not to be folders are dropped; one on a hung mount
    // is kept, marked as unanswered.
    if (answers[i].answered && !answers[i].folder) continue;
    candidates[i].answered = answers[i].answered;
    out.push_back(std::move(candidates[i]));
  }
  return out;
}

// Roots are taken straight from the known-folder paths, without asking the disk.
std::vector<files::FolderPlaces::Root> known_place_roots(const platform::KnownFolders& folders) {
  std::vector<files::FolderPlaces::Root> roots;
  for (const auto& [folder, name] : KNOWN_PLACES) {
    if (std::optional<std::string> native = folders.path(folder)) roots.push_back({*native, name});
  }
  return roots;
}

namespace {

// A picture file larger than this is not read for a preview.
constexpr off_t MAX_PICTURE_BYTES = 256LL * 1024 * 1024;

}  // namespace

std::optional<std::vector<std::uint8_t>> file_preview(const files::Disk& disk, const std::string& native,
                                                      unsigned px) {
  files::UniqueFd fd;
  try {
    fd = files::open_regular(disk, native, O_RDONLY);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  struct stat st;
  // The size is checked before reading, so an oversized file is refused without reading it.
  if (::fstat(fd.get(), &st) != 0 || st.st_size > MAX_PICTURE_BYTES) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // EINTR and EAGAIN retry the read; any other error gives no preview.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // The limit is checked again while reading, because the file may grow after fstat.
    if (bytes.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(MAX_PICTURE_BYTES)) return std::nullopt;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return image::picture_preview(bytes, px);
}

nlohmann::json DesktopHost::places() const {
  const files::WinPath home = files::home_place(disk().drives());
  nlohmann::json volumes = nlohmann::json::array();
  // Known places that did not answer in PLACES_ANSWER are left out of the list.
  for (const KnownPlace& p : known_places(*folders_, disk(), outside_, PLACES_ANSWER)) {
    if (p.answered) volumes.push_back(files::volume_object(p.name, p.path, 0, 0, "place"));
  }
  for (auto& v : files::drive_volumes(disk())) volumes.push_back(std::move(v));
  return {{"home", home.wire()}, {"volumes", std::move(volumes)}};
}

void DesktopHost::delete_paths(const std::vector<files::WinPath>& paths) const {
  std::vector<std::string> natives;
  for (const auto& p : paths) {
    // All paths are mapped first, so one unmapped path throws before anything goes to the Trash.
    auto native = disk().drives().to_native(p);
    if (!native) throw Error(files::PAGE_PATH_MISSING);
    natives.push_back(*native);
  }
  // This text carries only the hex code, unlike recycle_failure_user_text.
  if (auto failure = recycle_delete(*trash_, natives)) throw Error(recycle_failure_text(*failure));
}

std::optional<std::vector<std::uint8_t>> DesktopHost::thumbnail(const files::WinPath& path, unsigned px) const {
  auto native = disk().drives().to_native(path);
  // A path whose drive is not mapped gives no preview, just as an unreadable file does.
  if (!native) return std::nullopt;
  return file_preview(disk(), *native, px);
}

}  // namespace zelto::app
