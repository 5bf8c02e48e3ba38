/*
 * Keeps upper-case drive letters mapped to lexically normal absolute host folders and converts
 * paths both ways. to_native appends a checked path's pieces to its drive's folder. locate finds
 * the drive whose folder shares the most leading pieces with a normalized host path. to_wire
 * builds a backslash path from that result and accepts it only if validate_path gives back the
 * same number of pieces.
 */
#include "core/files/drive_map.hpp"

#include <filesystem>

#include "core/files/validate_path.hpp"
#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace zelto::files {
namespace {

char upper_letter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folder components of a normal absolute host path ("/" has none).
std::vector<std::string> native_parts(const std::string& p) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      // Empty pieces from repeated or trailing slashes are dropped: "/a//b/" gives {"a","b"} and
      // "/" gives none.
      if (i > start) out.emplace_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string normal_folder(const std::string& folder) {
  std::string n = std::filesystem::path(folder).lexically_normal().string();
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

}  // namespace

DriveMap::DriveMap() { drives_.emplace('C', std::string(1, '/')); }

DriveMap DriveMap::empty() {
  DriveMap m;
  m.drives_.clear();
  return m;
}

void DriveMap::map(char letter, const std::string& folder) {
  // Upper-casing first makes 'c' and 'C' one key; anything that is still not A..Z is refused.
  char l = upper_letter(letter);
  if (l < 'A' || l > 'Z') throw Error("bad drive letter");
  if (folder.empty() || folder[0] != '/') throw Error("drive folder must be absolute: " + folder);
  drives_[l] = normal_folder(folder);
}

void DriveMap::unmap(char letter) { drives_.erase(upper_letter(letter)); }

std::optional<std::string> DriveMap::folder(char letter) const {
  auto it = drives_.find(upper_letter(letter));
  if (it == drives_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> DriveMap::to_native(const WinPath& path) const {
  auto root = folder(path.drive);
  if (!root) return std::nullopt;
  std::string out = *root;
  for (const auto& p : path.parts) {
    // Avoids a double slash after the root "/": C: with parts {"Users","x"} gives "/Users/x".
    if (out.empty() || out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

std::optional<std::pair<char, std::vector<std::string>>> DriveMap::locate(const std::string& native) const {
  if (native.empty() || native[0] != '/') return std::nullopt;
  // "." and ".." are resolved lexically before comparing, so "/mnt/d/x/.." matches as "/mnt/d".
  std::vector<std::string> parts = native_parts(normal_folder(native));
  const std::pair<const char, std::string>* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& entry : drives_) {
    std::vector<std::string> root = native_parts(entry.second);
    if (root.size() > parts.size()) continue;
    if (!std::equal(root.begin(), root.end(), parts.begin())) continue;
    // A root of no pieces ("/") matches every path, and only a strictly longer match replaces a
    // choice: with C: at "/" and D: at "/mnt/d", "/mnt/d/x" goes to D: with {"x"}. Equal lengths
    // keep the earlier letter.
    if (!best || root.size() > best_len) {
      best = &entry;
      best_len = root.size();
    }
  }
  if (!best) return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(best_len));
  return std::make_pair(best->first, std::move(parts));
}

std::optional<WinPath> DriveMap::to_wire(const std::string& native) const {
  auto found = locate(native);
  if (!found) return std::nullopt;
  const auto& [letter, parts] = *found;
  std::string wire{letter, ':', '\\'};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A name the wire cannot carry exactly would lead the peer elsewhere.
    const std::string& name = parts[i];
    if (!text::is_valid_utf8(name) || name.find('\\') != std::string::npos) return std::nullopt;
    if (i > 0) wire += '\\';
    wire += name;
  }
  try {
    WinPath checked = validate_path(wire);
    // A differing count means the checked path would not name the same host entry.
    if (checked.parts.size() != parts.size()) return std::nullopt;
    return checked;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace zelto::files
