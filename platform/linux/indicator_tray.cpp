#include "platform/linux/indicator_tray.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace zelto::platform::linux_desktop {

namespace {

// What the bus thread may reach: the tray behind a flag it clears on its way out.
struct Activation {
  std::atomic<bool> alive{true};
  std::function<void()> on_activate;  // UI thread only
};

class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(std::string id) : id_(std::move(id)) {}

  ~IndicatorTray() override {
    activation_->alive = false;
    if (check_source_) g_source_remove(check_source_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (bus_) {
      g_dbus_connection_remove_filter(bus_, filter_);
      g_object_unref(bus_);
    }
    if (indicator_) g_object_unref(indicator_);
    if (menu_) gtk_widget_destroy(menu_);
    if (menu_) g_object_unref(menu_);
  }

  std::optional<std::string> create(const std::vector<TrayItem>& menu, const std::string& icon_png_path,
                                    const std::string& tooltip) override {
    if (indicator_) return std::string("the tray icon exists already");
    items_ = menu;
    icon_ = icon_png_path;
    tooltip_ = tooltip;
    if (auto error = build()) return error;
    // The indicator turns a middle click only into a click on a visible menu
    // entry; the icon's own activation is taken from the bus instead, as the
    // host's call arrives on the connection the indicator shares.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_) {
      filter_ = g_dbus_connection_add_filter(bus_, watch_activation, new std::shared_ptr<Activation>(activation_),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<Activation>*>(p); });
      watch_ = g_bus_watch_name_on_connection(bus_, WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE, on_host_appeared,
                                              on_host_vanished, this, nullptr);
    }
    return std::nullopt;
  }

  // Makes a new indicator in place of one that never reached the host (see
  // check_registered), with the same menu, marks, icon and tooltip.
  void rebuild() {
    if (!indicator_) return;
    std::map<std::string, bool> marks;
    for (const auto& [id, widget] : checks_) marks[id] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    // A broken indicator keeps a reference to itself, and with it its object
    // on the bus: the new one takes a path of its own, and the old one is
    // made passive, so that a host that finds it later shows nothing of it.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    checks_.clear();
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
    if (build()) return;
    for (const auto& [id, checked] : marks) set_checked(id, checked);
  }

  void set_tooltip(const std::string& text) override {
    tooltip_ = text;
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

  void set_handlers(Handlers handlers) override {
    activation_->on_activate = handlers.on_activate;
    handlers_ = std::move(handlers);
  }

 private:
  static constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";
  static constexpr guint CHECK_MS = 3000;
  static constexpr int MAX_REBUILDS = 3;

  std::optional<std::string> build() {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    fill(GTK_MENU_SHELL(menu_), items_);
    gtk_widget_show_all(menu_);
    const std::string id = generation_ == 0 ? id_ : id_ + "-" + std::to_string(generation_);
    ++generation_;
    indicator_ = app_indicator_new(id.c_str(), icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator_) return std::string("the tray icon could not be made");
    app_indicator_set_icon_full(indicator_, icon_.c_str(), tooltip_.c_str());
    app_indicator_set_title(indicator_, tooltip_.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return std::nullopt;
  }

  // The indicator learns of the tray host through its own watch on the bus;
  // when that news comes before its own connection is ready (which happens on
  // a loaded desktop), it never makes its proxy to the host and the icon
  // stays away for the whole run. A host that is there while the indicator
  // still is not connected after a while gets a new indicator.
  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    self->host_present_ = true;
    self->schedule_check();
  }
  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<IndicatorTray*>(data)->host_present_ = false;
  }

  void schedule_check() {
    if (check_source_) return;
    check_source_ = g_timeout_add(
        CHECK_MS,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<IndicatorTray*>(data);
          self->check_source_ = 0;
          self->check_registered();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void check_registered() {
    if (!host_present_ || !indicator_) return;
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    if (connected || rebuilds_ >= MAX_REBUILDS) return;
    ++rebuilds_;
    rebuild();
    schedule_check();
  }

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

  // Runs on the bus's own thread for every incoming message: a secondary
  // activation of an indicator of this process is posted to the UI thread.
  static GDBusMessage* watch_activation(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* iface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    if (!iface || !member || !path || std::strcmp(iface, "org.kde.StatusNotifierItem") != 0 ||
        std::strncmp(path, "/org/ayatana/NotificationItem/", 30) != 0)
      return message;
    if (std::strcmp(member, "SecondaryActivate") != 0 && std::strcmp(member, "XAyatanaSecondaryActivate") != 0)
      return message;
    auto* held = new std::shared_ptr<Activation>(*static_cast<std::shared_ptr<Activation>*>(data));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto& activation = *static_cast<std::shared_ptr<Activation>*>(p);
          auto on_activate = activation->on_activate;
          if (activation->alive && on_activate) on_activate();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer p) { delete static_cast<std::shared_ptr<Activation>*>(p); });
    return message;
  }

  std::string id_;
  std::vector<TrayItem> items_;
  std::string icon_, tooltip_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  guint watch_ = 0;
  guint check_source_ = 0;
  bool host_present_ = false;
  int rebuilds_ = 0;
  int generation_ = 0;  // indicators made so far
  std::shared_ptr<Activation> activation_ = std::make_shared<Activation>();
  std::map<std::string, GtkWidget*> checks_;
  Handlers handlers_;
};

}  // namespace

std::shared_ptr<Tray> make_indicator_tray(const std::string& id) { return std::make_shared<IndicatorTray>(id); }

void rebuild_indicator(Tray& tray) { static_cast<IndicatorTray&>(tray).rebuild(); }

}  // namespace zelto::platform::linux_desktop
