#pragma once
// Which place of the outside world a user's file or folder lies on, so that
// work on it runs in that place's share of the outside pool (rt::OutsideWork):
// a network mount that stops answering then holds only the work on it.
//
// The place is the deepest of the mounts the system lists and the roots the
// caller names (the known folders: a "文档" that is a link into a network
// share has no mount of its own on its path) that holds the path. It is found
// from the path's text and the mount table alone, never by asking the file
// system (a stat on a hung mount would hang the asker). A path through a link
// counts where the link lies, not where it leads.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt/outside.hpp"

namespace zelto::files {

class FolderPlaces {
 public:
  struct Root {
    std::string path;  // a host folder
    std::string name;  // as the user knows it: "文档"
  };
  // The mount points the system lists; read afresh for each question.
  using MountTable = std::function<std::vector<std::string>()>;

  // Without a table, the process's own (/proc/self/mountinfo).
  explicit FolderPlaces(std::vector<Root> roots, MountTable mounts = {});
  FolderPlaces() : FolderPlaces(std::vector<Root>{}) {}

  // The place of a host path. Its key is "folder:" and the place's folder; its
  // name is the root's name, or the mount's folder.
  rt::Place of(const std::string& native) const;
  // The same places with `more` roots beside these.
  FolderPlaces with_roots(std::vector<Root> more) const;

 private:
  std::vector<Root> roots_;
  MountTable mounts_;
};

// The mount points of a /proc/<pid>/mountinfo text, their octal escapes
// ("\040" for a space) decoded.
std::vector<std::string> mount_points(std::string_view mountinfo);
// Those of this process.
std::vector<std::string> own_mount_points();

}  // namespace zelto::files
