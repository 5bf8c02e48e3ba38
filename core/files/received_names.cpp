/*
 * Turns names that peers offer into safe local file names and finds or creates a free file for
 * them. clean_name does the steps both name rules share: valid UTF-8, the text after the last
 * slash or backslash, control and forbidden characters turned into "_", white space trimmed;
 * safe_file_name and safe_upload_name then strip dots in their own way. unique_path only probes
 * with lstat, while create_unique_file lets O_EXCL make choosing and creating one step. A
 * CreatedFile closes and unlinks its file when it goes, unless take() has handed the descriptor
 * on.
 */
#include "core/files/received_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files/winpath.hpp"
#include "core/util/text.hpp"

namespace zelto::files {
namespace {

bool replaced(char32_t c) {
  // C0 controls 0x00 to 0x1F, DEL, and C1 controls up to 0x9F.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

// Steps shared by both names: last component, characters replaced, white
// space trimmed.
std::string clean_name(std::string_view offered) {
  std::string valid = text::utf8_lossy(offered);
  std::string_view name = valid;
  // Both separator kinds cut, so "a\b/c.png" keeps "c.png".
  std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // Replacement is per scalar value, so a multi-byte character is never split into "_" bytes.
    char32_t c = text::next_scalar(name, pos);
    text::append_utf8(out, replaced(c) ? U'_' : c);
  }
  return text::trim_white_space(out);
}

}  // namespace

std::string safe_file_name(std::string_view offered) {
  std::string name = clean_name(offered);
  // Example: "..a.b.." gives first 2 and last 4, so "a.b"; an empty or all-dot name becomes
  // "file".
  std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return "file";
  std::size_t last = name.find_last_not_of('.');
  return name.substr(first, last - first + 1);
}

std::string safe_upload_name(std::string_view offered) {
  std::string name = clean_name(offered);
  // Example: "a. . " keeps "a"; ".bashrc" keeps its leading dot.
  std::size_t last = name.find_last_not_of(". ");
  if (last == std::string::npos) return "file";
  return name.substr(0, last + 1);
}

std::filesystem::path unique_path(const std::filesystem::path& folder, const std::string& name) {
  auto taken = [](const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  std::filesystem::path candidate = folder / name;
  // Any entry lstat can read counts as taken, a dangling link included; nothing here reserves the
  // path.
  for (unsigned long long n = 1; taken(candidate); ++n) candidate = folder / numbered_name(name, n);
  return candidate;
}

CreatedFile& CreatedFile::operator=(CreatedFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is closed and unlinked before this object takes over o's.
    let_go();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void CreatedFile::let_go() {
  // A file whose descriptor was taken stays on disk.
  if (!fd_) return;
  fd_.reset();
  ::unlink(path_.c_str());
}

int make_folders(const Disk& disk, const std::string& folder) {
  struct stat st;
  int err = disk.stat(folder, st);
  // An existing folder is success; an existing non-folder gives ENOTDIR.
  if (err == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != ENOENT) return err;
  const std::filesystem::path path(folder);
  const std::filesystem::path parent = path.parent_path();
  // Parents are made first; parent_path of "/" is "/", which ends the recursion.
  if (!parent.empty() && parent != path) {
    if (int up = make_folders(disk, parent.string())) return up;
  }
  err = disk.mkdir(folder);
  // Made meanwhile by someone else: as good as made here.
  if (err == EEXIST && disk.stat(folder, st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

CreatedFile create_unique_file(const Disk& disk, const std::filesystem::path& folder, const std::string& name) {
  for (unsigned long long n = 0;; ++n) {
    std::filesystem::path candidate = folder / (n == 0 ? name : numbered_name(name, n));
    UniqueFd fd;
    // O_EXCL makes any existing name, a link included, fail with EEXIST instead of opening it.
    const int err = disk.open(candidate.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, FsCall::create, fd, 0644);
    if (!err) return CreatedFile(std::move(candidate), std::move(fd));
    // Only EEXIST moves on to the next numbered name; the loop has no upper bound.
    if (err != EEXIST) throw std::system_error(err, std::system_category());
  }
}

}  // namespace zelto::files
