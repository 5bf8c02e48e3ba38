#include "tests/desktop/support/dbus_call.hpp"

#include <algorithm>

#include "core/util/error.hpp"
#include "tests/desktop/support/desktop_session.hpp"

namespace zelto::test {

namespace {

const char* const DBUSMENU = "com.canonical.dbusmenu";

struct Outcome {
  bool done = false;
  GVariant* reply = nullptr;
  std::string error;
  std::string error_name;  // the D-Bus name of the error, when it came from the other side
};

GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error->message;
    g_error_free(error);
    throw Error("no session bus: " + text);
  }
  return bus;
}

// The call's reply or its error; throws when no answer came within `limit`.
Outcome call(const std::string& bus_name, const std::string& path, const std::string& interface,
             const std::string& method, GVariant* parameters, std::chrono::milliseconds limit) {
  GDBusConnection* bus = session_bus();
  auto* outcome = new Outcome;
  g_dbus_connection_call(
      bus, bus_name.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        GError* e = nullptr;
        o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
        if (e) {
          o->error = e->message;
          if (gchar* name = g_dbus_error_get_remote_error(e)) {
            o->error_name = name;
            g_free(name);
          }
          g_error_free(e);
        }
        o->done = true;
      },
      outcome);
  pump_until([&] { return outcome->done; }, limit + std::chrono::seconds(1));
  g_object_unref(bus);
  if (!outcome->done) throw Error(method + ": no answer");  // the outcome stays for the late callback
  Outcome answer = std::move(*outcome);
  delete outcome;
  return answer;
}

GVariant* layout_request() { return g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)); }

// The answers of a service whose object is not (yet) on the bus at that path.
bool not_exported(const std::string& error_name) {
  return error_name == "org.freedesktop.DBus.Error.UnknownObject" ||
         error_name == "org.freedesktop.DBus.Error.UnknownInterface" ||
         error_name == "org.freedesktop.DBus.Error.UnknownMethod";
}

}  // namespace

GVariant* dbus_call(const std::string& bus_name, const std::string& path, const std::string& interface,
                    const std::string& method, GVariant* parameters, std::chrono::milliseconds limit) {
  Outcome answer = call(bus_name, path, interface, method, parameters, limit);
  if (!answer.reply) throw Error(method + ": " + answer.error);
  return answer.reply;
}

GVariant* dbus_property(const std::string& bus_name, const std::string& path, const std::string& interface,
                        const std::string& name) {
  GVariant* reply = dbus_call(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", interface.c_str(), name.c_str()));
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  g_variant_unref(reply);
  return boxed;
}

void dbusmenu_click(const std::string& bus_name, const std::string& menu_path, int id) {
  g_variant_unref(dbus_call(bus_name, menu_path, DBUSMENU, "Event",
                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
}

GVariant* dbusmenu_layout(const std::string& bus_name, const std::string& menu_path) {
  return dbus_call(bus_name, menu_path, DBUSMENU, "GetLayout", layout_request());
}

GVariant* dbusmenu_layout_when_exported(const std::string& bus_name, const std::string& menu_path,
                                        std::chrono::milliseconds limit) {
  GDBusConnection* bus = session_bus();
  // Subscribed before the first question: a menu exported after that
  // question announces itself to this subscription. The flag is the
  // subscription's own, freed with it.
  bool* announced = new bool(false);
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, bus_name.c_str(), DBUSMENU, "LayoutUpdated", menu_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        *static_cast<bool*>(data) = true;
      },
      announced, [](gpointer data) { delete static_cast<bool*>(data); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  GVariant* layout = nullptr;
  std::string last;
  try {
    while (true) {
      *announced = false;
      Outcome answer = call(bus_name, menu_path, DBUSMENU, "GetLayout", layout_request(), std::chrono::seconds(10));
      if (answer.reply) {
        layout = answer.reply;
        break;
      }
      last = answer.error;
      const auto now = std::chrono::steady_clock::now();
      if (!not_exported(answer.error_name) || now >= deadline) break;
      // Asked again when the menu announces its layout; and now and then
      // anyway, as a host that also asks when the user opens the menu.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      pump_until([&] { return *announced; }, std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(500)));
    }
  } catch (...) {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_object_unref(bus);
    throw;
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
  if (!layout) throw Error("GetLayout: " + last);
  return layout;
}

}  // namespace zelto::test
