// The trash module's one entry point: GIO's local trashing.
#include <gio/gio.h>

#include "src/platform/trash.h"

namespace {

trash::Result to_trash(std::string path) {
  // The local file system's own implementation: no desktop file-system daemon is asked, so
  // trashing works (and never waits on a bus) without a desktop session.
  GFile* file = g_vfs_get_file_for_path(g_vfs_get_local(), path.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {trash::Outcome::Done, {}};
  trash::Result r{trash::Outcome::Failed, error ? error->message : "g_file_trash"};
  if (error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_SUPPORTED)
    r.outcome = trash::Outcome::NoTrashHere;
  if (error) g_error_free(error);
  return r;
}

const trash::Api kApi{&to_trash};

}  // namespace

extern "C" __attribute__((visibility("default"))) const trash::Api* vorn_trash_api() {
  return &kApi;
}
