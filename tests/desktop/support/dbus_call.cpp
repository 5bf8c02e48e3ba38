#include "tests/desktop/support/dbus_call.hpp"

#include "core/util/error.hpp"
#include "tests/desktop/support/desktop_session.hpp"

namespace zelto::test {

namespace {
struct Outcome {
  bool done = false;
  GVariant* reply = nullptr;
  std::string error;
};
}  // namespace

GVariant* dbus_call(const std::string& bus_name, const std::string& path, const std::string& interface,
                    const std::string& method, GVariant* parameters, std::chrono::milliseconds limit) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error->message;
    g_error_free(error);
    throw Error("no session bus: " + text);
  }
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
          g_error_free(e);
        }
        o->done = true;
      },
      outcome);
  pump_until([&] { return outcome->done; }, limit + std::chrono::seconds(1));
  g_object_unref(bus);
  if (!outcome->done) throw Error(method + ": no answer");  // the outcome stays for the late callback
  GVariant* reply = outcome->reply;
  std::string text = outcome->error;
  delete outcome;
  if (!reply) throw Error(method + ": " + text);
  return reply;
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
  g_variant_unref(dbus_call(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
}

GVariant* dbusmenu_layout(const std::string& bus_name, const std::string& menu_path) {
  return dbus_call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
}

}  // namespace zelto::test
