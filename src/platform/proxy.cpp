#include "src/platform/proxy.h"

#include <gio/gio.h>

#include <tuple>

namespace platform {
namespace {

std::string take_string(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

}  // namespace

SystemProxy system_proxy() {
  SystemProxy out;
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

}  // namespace platform
