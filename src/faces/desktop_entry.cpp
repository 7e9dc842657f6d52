// The desktop module's one entry point: what the program calls of the GTK face and the printer.
#include "src/faces/gtk_face.h"
#include "src/platform/desktop_module.h"

namespace {

bool display_available(int* argc, char*** argv) { return shell::GtkShell::display_available(argc, argv); }
shell::GtkShell* make_shell(shell::GtkOptions* options) { return new shell::GtkShell(std::move(*options)); }
void destroy_shell(shell::GtkShell* s) { delete s; }
bool gtk_thread_post(std::function<void()>* task) { return platform::gtk_thread_post(std::move(*task)); }
void print_to_pdf(platform::PrintJob* job, std::function<void(platform::PrintOutcome)>* done) {
  platform::print_to_pdf(std::move(*job), std::move(*done));
}

const platform::DesktopApi kApi{&display_available, &make_shell, &destroy_shell, &gtk_thread_post, &print_to_pdf};

}  // namespace

extern "C" __attribute__((visibility("default"))) const platform::DesktopApi* vorn_desktop_api() { return &kApi; }
