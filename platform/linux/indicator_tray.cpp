#include "platform/linux/indicator_tray.hpp"

#include <map>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace zelto::platform::linux_desktop {

namespace {

class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(std::string id) : id_(std::move(id)) {}

  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
    if (activator_) g_object_unref(activator_);
    if (menu_) gtk_widget_destroy(menu_);
    if (menu_) g_object_unref(menu_);
  }

  std::optional<std::string> create(const std::vector<TrayItem>& menu, const std::string& icon_png_path,
                                    const std::string& tooltip) override {
    if (indicator_) return std::string("the tray icon exists already");
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    fill(GTK_MENU_SHELL(menu_), menu);
    // The target of the host's middle click: a menu entry that is never shown.
    activator_ = gtk_menu_item_new_with_label("");
    g_object_ref_sink(activator_);
    g_signal_connect(activator_, "activate", G_CALLBACK(on_activator), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), activator_);
    gtk_widget_show_all(menu_);
    gtk_widget_hide(activator_);

    indicator_ = app_indicator_new(id_.c_str(), icon_png_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return std::string("the tray icon could not be made");
    app_indicator_set_icon_full(indicator_, icon_png_path.c_str(), tooltip.c_str());
    app_indicator_set_title(indicator_, tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_secondary_activate_target(indicator_, activator_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return std::nullopt;
  }

  void set_tooltip(const std::string& text) override {
    if (indicator_) app_indicator_set_title(indicator_, text.c_str());
  }

  void set_checked(const std::string& id, bool checked) override {
    auto it = checks_.find(id);
    if (it == checks_.end()) return;
    // Setting the mark activates the item in GTK: that is no click of the user.
    g_signal_handlers_block_by_func(it->second, reinterpret_cast<gpointer>(on_item), this);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
    g_signal_handlers_unblock_by_func(it->second, reinterpret_cast<gpointer>(on_item), this);
  }

  void set_handlers(Handlers handlers) override { handlers_ = std::move(handlers); }

 private:
  void fill(GtkMenuShell* shell, const std::vector<TrayItem>& items) {
    for (const TrayItem& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case TrayItem::Kind::separator:
          widget = gtk_separator_menu_item_new();
          break;
        case TrayItem::Kind::submenu: {
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          GtkWidget* sub = gtk_menu_new();
          fill(GTK_MENU_SHELL(sub), item.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
          break;
        }
        case TrayItem::Kind::check:
          widget = gtk_check_menu_item_new_with_label(item.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          checks_[item.id] = widget;
          break;
        case TrayItem::Kind::item:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          break;
      }
      if (!item.id.empty() && item.kind != TrayItem::Kind::separator && item.kind != TrayItem::Kind::submenu) {
        g_object_set_data_full(G_OBJECT(widget), "zelto-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_item), this);
      }
      gtk_menu_shell_append(shell, widget);
    }
  }

  static void on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zelto-id"));
    auto on_menu = self->handlers_.on_menu;
    if (id && on_menu) on_menu(id);
  }

  static void on_activator(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    auto on_activate = self->handlers_.on_activate;
    if (on_activate) on_activate();
  }

  std::string id_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* activator_ = nullptr;
  std::map<std::string, GtkWidget*> checks_;
  Handlers handlers_;
};

}  // namespace

std::shared_ptr<Tray> make_indicator_tray(const std::string& id) { return std::make_shared<IndicatorTray>(id); }

}  // namespace zelto::platform::linux_desktop
