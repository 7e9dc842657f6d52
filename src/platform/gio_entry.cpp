// The GIO module's one entry point: the desktop's proxy settings, default applications, file
// URIs and the file manager's ShowItems call.
#include <gio/gio.h>

#include <tuple>

#include "src/platform/gio.h"

namespace {

// Copies the setting into a std::string and frees GLib's buffer, so callers own nothing from GLib.
// The key must exist in the schema, since GSettings aborts on an unknown one.
std::string take_string(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

// Fills the result from the proxy schema and its two child groups; without a schema source or the
// schema it returns the default-built value.
platform::SystemProxy system_proxy() {
  platform::SystemProxy out;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return out;
  // Looked up first: GSettings aborts the program on a schema that is not installed.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (!schema) return out;
  g_settings_schema_unref(schema);
  GSettings* s = g_settings_new("org.gnome.system.proxy");
  out.mode = take_string(s, "mode");
  out.autoconfig_url = take_string(s, "autoconfig-url");
  if (gchar** hosts = g_settings_get_strv(s, "ignore-hosts")) {
    for (gchar** h = hosts; *h; ++h) out.ignore_hosts.emplace_back(*h);
    g_strfreev(hosts);
  }
  // The tuples carry pointers into out, so one loop body fills the https pair and then the http
  // pair.
  for (auto [name, host, port] : {std::tuple{"https", &out.https_host, &out.https_port},
                                  std::tuple{"http", &out.http_host, &out.http_port}}) {
    GSettings* child = g_settings_get_child(s, name);
    *host = take_string(child, "host");
    *port = g_settings_get_int(child, "port");
    g_object_unref(child);
  }
  g_object_unref(s);
  return out;
}

bool launch_uri(const std::string& uri, std::string* error_text) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return true;
  // The message is copied before g_error_free releases it; a caller that passes nullptr learns
  // only that the launch failed.
  if (error_text) *error_text = error && error->message ? error->message : "неизвестная ошибка";
  if (error) g_error_free(error);
  return false;
}

std::string file_uri(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

bool show_items(const std::vector<std::string>& uris) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&builder, "s", u.c_str());
  // The call takes over the floating tuple, and the tuple the builder's contents, so neither is
  // released here. It blocks for up to 5000 milliseconds, and a timeout gives false like any other
  // failed call.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &builder, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// Filled by position, so the order must follow the fields of Api.
const platform::gio::Api kApi{&system_proxy, &launch_uri, &file_uri, &show_items};

}  // namespace

// C linkage keeps the name unmangled and default visibility exports it, so dlsym can find it.
extern "C" __attribute__((visibility("default"))) const platform::gio::Api* vorn_gio_api() {
  return &kApi;
}
