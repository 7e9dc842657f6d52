#pragma once
// Printing a local HTML file to PDF with a hidden WebKitGTK web view and its print operation.
// The web view has no IPC scheme, no JavaScript and no loads beyond file: and data: URLs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace platform {

// Runs the task on a GTK thread of this module's own, started (with gtk_init_check) on first
// use, for processes whose face runs no GTK loop. False when there is no display.
bool gtk_thread_post(std::function<void()> task);

struct PrintJob {
  std::string source_url;          // file: URL of the HTML
  std::filesystem::path pdf_path;  // written by the print operation
  std::string label;               // the hidden window's name
  std::string title;
  int width = 900;
  int height = 1200;
  std::chrono::milliseconds load_wait{12000};  // a page that never finishes is printed anyway
  std::chrono::milliseconds settle{400};
  std::chrono::milliseconds print_wait{90000};
};

struct PrintOutcome {
  enum class Kind { Printed, Failed, TimedOut };
  Kind kind = Kind::Failed;
  std::string message;  // Failed: the engine's own description
};

// Call on the GTK thread. done runs exactly once, on the GTK thread, after the window is gone.
void print_to_pdf(PrintJob job, std::function<void(PrintOutcome)> done);

}  // namespace platform
