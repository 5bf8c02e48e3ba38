#pragma once
// The wire form of a host path under the default drive map (C: is "/"),
// as the pages name PC files.
#include <filesystem>
#include <string>

namespace zelto::test {

inline std::string wire_path(const std::filesystem::path& p) {
  std::string out = "C:";
  for (char c : p.string()) out += c == '/' ? '\\' : c;
  return out;
}

}  // namespace zelto::test
