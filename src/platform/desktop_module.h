#pragma once
// The desktop face (GTK window, WebKitGTK web view, tray) and the HTML printer live in a module of
// their own, loaded when first needed: a headless run never maps the web engine's libraries.

#include <functional>

#include "src/platform/webprint.h"

namespace shell {
class GtkShell;
struct GtkOptions;
}
namespace platform {

struct DesktopApi {
  bool (*display_available)(int* argc, char*** argv);
  shell::GtkShell* (*make_shell)(shell::GtkOptions* options);
  void (*destroy_shell)(shell::GtkShell* shell);
  bool (*gtk_thread_post)(std::function<void()>* task);
  void (*print_to_pdf)(PrintJob* job, std::function<void(PrintOutcome)>* done);
};

// The module's functions, loaded once; nullptr when the module cannot be loaded (the reason goes
// to standard error once).
const DesktopApi* desktop_api();

}  // namespace platform

extern "C" const platform::DesktopApi* vorn_desktop_api();
