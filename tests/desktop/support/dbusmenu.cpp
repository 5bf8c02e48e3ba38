/*
 * Turns a com.canonical.dbusmenu GetLayout reply into a tree of MenuEntry values and reads that
 * tree back as a tray host would. parse_layout unpacks the reply and hands the root node to
 * parse_entry, which recurses into every child variant. shown and entry_id then walk the finished
 * tree depth first, and both skip an invisible entry together with its whole subtree. The root
 * node is dropped: callers get only its children.
 */
#include "tests/desktop/support/dbusmenu.hpp"

namespace zelto::test {

namespace {

// A node is "(ia{sv}av)": id, properties and children, each child boxed in a variant. A missing
// "visible" property counts as shown.
MenuEntry parse_entry(GVariant* node) {
  MenuEntry e;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &e.id, &props, &children);
  const char* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
  const char* type = nullptr;
  const char* toggle = nullptr;
  const char* display = nullptr;
  gboolean visible = TRUE;
  gint32 state = 0;
  g_variant_lookup(props, "visible", "b", &visible);
  e.visible = visible;
  // Only toggle-state 1 marks an entry checked; 0 and any other value leave it unchecked.
  if (g_variant_lookup(props, "toggle-state", "i", &state)) e.checked = state == 1;
  // The order settles mixed properties: an entry with type "separator" and toggle-type "checkmark"
  // is a separator, and a submenu wins over a checkmark.
  if (g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator")
    e.kind = "separator";
  else if (g_variant_lookup(props, "children-display", "&s", &display) && std::string(display) == "submenu")
    e.kind = "submenu";
  else if (g_variant_lookup(props, "toggle-type", "&s", &toggle) && std::string(toggle) == "checkmark")
    e.kind = "check";
  else
    e.kind = "item";
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  // Each "v" read hands over a new reference to the boxed node, which is released once its subtree
  // is parsed.
  while (g_variant_iter_next(&iter, "v", &child)) {
    e.children.push_back(parse_entry(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return e;
}

}  // namespace

std::vector<MenuEntry> parse_layout(GVariant* reply) {
  guint revision = 0;
  GVariant* root = nullptr;
  // The revision is read only to get past it.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  MenuEntry top = parse_entry(root);
  g_variant_unref(root);
  return top.children;
}

std::vector<std::string> shown(const std::vector<MenuEntry>& entries, const std::string& indent) {
  std::vector<std::string> out;
  for (const MenuEntry& e : entries) {
    // An invisible entry hides its children as well. With a visible submenu "More" holding item
    // "A", the lines are "submenu:More" and "  item:A".
    if (!e.visible) continue;
    std::string line = indent + e.kind + ":" + e.label;
    if (e.kind == "check") line += e.checked ? " [x]" : " [ ]";
    out.push_back(line);
    for (const std::string& sub : shown(e.children, indent + "  ")) out.push_back(sub);
  }
  return out;
}

int entry_id(const std::vector<MenuEntry>& entries, const std::string& label) {
  for (const MenuEntry& e : entries) {
    if (!e.visible) continue;
    if (e.label == label) return e.id;
    // A match inside an earlier entry's children wins over a later sibling. Labels under an
    // invisible entry are never found.
    if (int id = entry_id(e.children, label); id >= 0) return id;
  }
  return -1;
}

}  // namespace zelto::test
