#include "platform/linux/notifications.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gio/gio.h>

namespace zelto::platform::linux_impl {

namespace {

constexpr const char* BUS_NAME = "org.freedesktop.Notifications";
constexpr const char* OBJECT_PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";
constexpr int CALL_TIMEOUT_MS = 10000;

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

// The session bus the environment names, else the per-user bus socket of
// XDG_RUNTIME_DIR. Never an autolaunched bus: that would start a daemon of
// its own for a program that only wanted to show a message.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string socket = std::string(run) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

class DbusNotifier final : public Notifier {
 public:
  explicit DbusNotifier(NotificationStyle style) : style_(std::move(style)) {}

  std::optional<std::string> notify(const std::string& title, const std::vector<std::string>& lines) override {
    GError* error = nullptr;
    auto address = session_bus_address();
    if (!address) return std::string("no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) return take_error(error);
    auto result = send(bus, title, lines);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return result;
  }

 private:
  std::optional<std::string> send(GDBusConnection* bus, const std::string& title,
                                  const std::vector<std::string>& lines) {
    GError* error = nullptr;
    GVariant* caps = g_dbus_connection_call_sync(bus, BUS_NAME, OBJECT_PATH, INTERFACE, "GetCapabilities", nullptr,
                                                 G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                                 nullptr, &error);
    if (!caps) return take_error(error);
    bool markup = false;
    GVariantIter* iter = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(caps, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &cap)) {
      if (std::string_view(cap) == "body-markup") markup = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(caps);

    std::string body;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) body += '\n';
      body += lines[i];
    }
    if (markup) body = xml_escape(body);

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!style_.desktop_entry.empty())
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(style_.desktop_entry.c_str()));
    GVariant* args = g_variant_new("(susssasa{sv}i)", style_.app_name.c_str(), 0u, style_.icon.c_str(), title.c_str(),
                                   body.c_str(), nullptr, &hints, -1);
    GVariant* reply = g_dbus_connection_call_sync(bus, BUS_NAME, OBJECT_PATH, INTERFACE, "Notify", args,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                                  nullptr, &error);
    if (!reply) return take_error(error);
    g_variant_unref(reply);
    return std::nullopt;
  }

  NotificationStyle style_;
};

}  // namespace

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::shared_ptr<Notifier> make_dbus_notifier(NotificationStyle style) {
  return std::make_shared<DbusNotifier>(std::move(style));
}

}  // namespace zelto::platform::linux_impl
