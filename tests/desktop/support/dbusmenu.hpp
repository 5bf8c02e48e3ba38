#pragma once
// Reads a com.canonical.dbusmenu layout the way a tray host shows it.
#include <string>
#include <vector>

#include <gio/gio.h>

namespace zelto::test {

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string kind;  // "item", "check", "separator", "submenu"
  bool checked = false;
  bool visible = true;
  std::vector<MenuEntry> children;
};

// The root's children of a GetLayout reply "(u(ia{sv}av))".
std::vector<MenuEntry> parse_layout(GVariant* reply);
// The entries a host would show (visible ones), as "kind:label" lines with
// submenu children indented by two blanks.
std::vector<std::string> shown(const std::vector<MenuEntry>& entries, const std::string& indent = "");
// The id of the visible entry with this label, searched depth first; -1 if none.
int entry_id(const std::vector<MenuEntry>& entries, const std::string& label);

}  // namespace zelto::test
