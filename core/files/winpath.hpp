#pragma once
// The Windows-shaped path model that phones and pages speak: "C:\Users\me\a.txt".
// Both separators are accepted on the way in; paths are written back with "\".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::files {

// An absolute path of a drive: the drive letter (upper case) and the
// components below its root, none of them empty or ".".
struct WinPath {
  char drive = 'C';
  std::vector<std::string> parts;

  bool is_root() const { return parts.empty(); }
  // "D:\a\b"; a root is "D:\".
  std::string wire() const;
  // The last component; none for a drive root.
  std::optional<std::string> name() const;
  // The containing folder; none for a drive root.
  std::optional<WinPath> parent() const;
  WinPath join(std::string_view name) const;
  // True when `other` is this path or lies below it, comparing the drive and
  // then component by component, exactly.
  bool contains(const WinPath& other) const;

  friend bool operator==(const WinPath&, const WinPath&) = default;
};

bool is_separator(char c);

// Splits on both separators; empty components are dropped.
std::vector<std::string> split_components(std::string_view text);

// The length of the drive prefix when `text` begins with a letter, a colon and
// a separator ("C:\", "d:/"), else 0.
std::size_t drive_prefix_length(std::string_view text);

// The " (k)" rule of free names: the stem is the name up to its last "."
// unless that "." is the first character; the extension keeps its dot.
// ("a.txt", 1) -> "a (1).txt"; (".bashrc", 1) -> ".bashrc (1)".
std::string numbered_name(std::string_view name, unsigned long long k);

// Unicode lower-casing, one scalar value at a time (valid UTF-8 in).
std::string unicode_lower(std::string_view utf8);
// Windows compares names without regard to case.
bool same_name_ignoring_case(std::string_view a, std::string_view b);

}  // namespace zelto::files
