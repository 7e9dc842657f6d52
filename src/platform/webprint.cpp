/*
 * Loads a page into an offscreen WebKit view and prints it to a PDF through GTK's file printer.
 * One Engine holds the shared web context and the compiled load filter; each job lives in a
 * heap-allocated Run. Control passes from print_to_pdf through with_engine, open_window,
 * page_ready and start_print to conclude, which frees the Run and reports the outcome. This state
 * has no lock, so print_to_pdf has to be called on the GTK thread, which gtk_thread_post starts
 * and feeds.
 */
#include "src/platform/webprint.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {

gboolean run_task(gpointer p) {
  (*static_cast<std::function<void()>*>(p))();
  // Makes the source one-shot; GLib then calls free_task, which owns the deletion.
  return G_SOURCE_REMOVE;
}
void free_task(gpointer p) {
  delete static_cast<std::function<void()>*>(p);
}

// Every load but the page's own file and inline data is blocked. The rule language has no
// alternation, hence one exception per scheme.
constexpr std::string_view FILTER_RULES = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^file:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])";

// The print engine of this process, made on the GTK thread on first use and kept.
struct Engine {
  WebKitWebContext* context = nullptr;
  WebKitUserContentFilter* filter = nullptr;
  // Once set it stays: with_engine then stops trying to compile, and each later print fails with
  // this text.
  std::optional<std::string> filter_error;
  bool compiling = false;
  // Callbacks of prints that arrive while the filter compiles, run in order when it is ready or
  // has failed.
  std::vector<std::function<void()>> waiting;
};

Engine& engine() {
  static Engine e;
  return e;
}

void filter_saved(GObject* source, GAsyncResult* result, gpointer data) {
  auto* dir = static_cast<std::string*>(data);
  Engine& e = engine();
  GError* err = nullptr;
  e.filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source),
                                                          result, &err);
  if (!e.filter) {
    e.filter_error = err && err->message ? err->message : "content filter failed";
    if (err) g_error_free(err);
  }
  // Drops the reference made in with_engine, which kept the store alive during the save.
  g_object_unref(source);
  // The compiled filter is mapped into memory; its files are no longer needed.
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  delete dir;
  e.compiling = false;
  // The list is moved out first because a callback may call with_engine again. By then the filter
  // or the error is set, so such a call runs at once and does not touch the vector being walked.
  auto waiting = std::move(e.waiting);
  for (auto& w : waiting) w();
}

// Runs then once the engine is ready (or has failed to get ready).
void with_engine(std::function<void()> then) {
  Engine& e = engine();
  if (!e.context) {
    e.context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(e.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }
  if (e.filter || e.filter_error) return then();
  e.waiting.push_back(std::move(then));
  // One save is already under way, and filter_saved will run everything queued.
  if (e.compiling) return;
  e.compiling = true;
  GError* err = nullptr;
  // GLib replaces the six X characters with a unique suffix and creates the folder.
  gchar* dir = g_dir_make_tmp("vorn-print-XXXXXX", &err);
  if (!dir) {
    e.filter_error = err && err->message ? err->message : "no temporary folder";
    if (err) g_error_free(err);
    e.compiling = false;
    auto waiting = std::move(e.waiting);
    for (auto& w : waiting) w();
    return;
  }
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir);
  GBytes* rules = g_bytes_new_static(FILTER_RULES.data(), FILTER_RULES.size());
  // The save finishes later, so the folder name travels as a heap copy that filter_saved deletes.
  // The rules need no copy, being static text.
  webkit_user_content_filter_store_save(store, "print", rules, nullptr, &filter_saved,
                                        new std::string(dir));
  g_bytes_unref(rules);
  g_free(dir);
}

// The same schemes as the exceptions in FILTER_RULES; change both together, or a page could pass
// one check and be stopped by the other.
bool allowed_uri(std::string_view uri) {
  return uri.rfind("file:", 0) == 0 || uri.rfind("data:", 0) == 0 || uri.rfind("about:", 0) == 0;
}

// One print: its window, web view, print operation and timers, on the GTK thread only.
struct Run {
  PrintJob job;
  std::function<void(PrintOutcome)> done;
  GtkWidget* window = nullptr;
  // Owned by the window once added to it, so destroying the window is enough and no separate unref
  // is made.
  WebKitWebView* view = nullptr;
  WebKitPrintOperation* op = nullptr;
  // For all three timers 0 means not running.
  guint load_timer = 0;
  guint settle_timer = 0;
  guint print_timer = 0;
  bool loaded = false;
  bool over = false;
  PrintOutcome outcome;
};

void drop_timer(guint& id) {
  // GLib complains about removing a source that is already gone, so a timer callback clears its
  // own id before it leads to conclude.
  if (id) g_source_remove(id);
  id = 0;
}

// The first outcome wins; the window goes on an idle turn, outside the signal that told us.
void conclude(Run* run, PrintOutcome outcome) {
  // WebKit emits "finished" after "failed" too; without this check a failure would be followed by
  // a second outcome and a second idle turn on a deleted Run.
  if (run->over) return;
  run->over = true;
  run->outcome = std::move(outcome);
  drop_timer(run->load_timer);
  drop_timer(run->settle_timer);
  drop_timer(run->print_timer);
  g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* r = static_cast<Run*>(p);
        if (r->op) {
          // Keeps a late signal from reaching the Run after its deletion; the same holds for the
          // view below.
          g_signal_handlers_disconnect_by_data(r->op, r);
          g_object_unref(r->op);
        }
        g_signal_handlers_disconnect_by_data(r->view, r);
        gtk_widget_destroy(r->window);
        // Taken out before the delete, and called last, so the callback can start another print
        // without meeting the old window or Run.
        auto done = std::move(r->done);
        PrintOutcome outcome = std::move(r->outcome);
        delete r;
        done(std::move(outcome));
        return G_SOURCE_REMOVE;
      },
      run);
}

void start_print(Run* run) {
  // The timer that called this is ending by itself, so conclude must not remove it.
  run->settle_timer = 0;
  if (run->over) return;
  run->op = webkit_print_operation_new(run->view);
  GtkPrintSettings* settings = gtk_print_settings_new();
  // The toolkit names its file printer in the desktop's language.
  gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  // Needs an absolute path and percent-encodes it: a space becomes %20.
  gchar* uri = g_filename_to_uri(run->job.pdf_path.c_str(), nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri ? uri : "");
  g_free(uri);
  webkit_print_operation_set_print_settings(run->op, settings);
  g_object_unref(settings);
  g_signal_connect(
      run->op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* err, gpointer p) {
        conclude(static_cast<Run*>(p),
                 {PrintOutcome::Kind::Failed, err && err->message ? err->message : std::string()});
      }),
      run);
  g_signal_connect(run->op, "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer p) {
                     conclude(static_cast<Run*>(p), {PrintOutcome::Kind::Printed, {}});
                   }),
                   run);
  // GLib counts this in milliseconds. It bounds a print that sends neither signal.
  run->print_timer = g_timeout_add(
      static_cast<guint>(run->job.print_wait.count()),
      +[](gpointer p) -> gboolean {
        auto* r = static_cast<Run*>(p);
        r->print_timer = 0;
        conclude(r, {PrintOutcome::Kind::TimedOut, {}});
        return G_SOURCE_REMOVE;
      },
      run);
  // Prints without a dialog and returns before the result is known; the signals connected above
  // report it.
  webkit_print_operation_print(run->op);
}

// The page has loaded, or the wait for it is over: settle a moment, then print.
void page_ready(Run* run) {
  // Both the finished load and the load timer lead here, and the first one wins. After a timeout
  // the page is printed with whatever has arrived.
  if (run->loaded || run->over) return;
  run->loaded = true;
  drop_timer(run->load_timer);
  run->settle_timer = g_timeout_add(
      static_cast<guint>(run->job.settle.count()),
      +[](gpointer p) -> gboolean {
        start_print(static_cast<Run*>(p));
        return G_SOURCE_REMOVE;
      },
      run);
}

void open_window(Run* run) {
  Engine& e = engine();
  // Without the filter the page is not loaded at all. No window, timer or signal exists yet, so
  // the Run is deleted here directly instead of through conclude.
  if (!e.filter) {
    PrintOutcome failed{PrintOutcome::Kind::Failed, e.filter_error.value_or("")};
    auto done = std::move(run->done);
    delete run;
    done(std::move(failed));
    return;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_add_filter(content, e.filter);
  run->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", e.context,
                                           "user-content-manager", content, nullptr));
  // The view holds its own reference to the manager by now.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(run->view);
  webkit_settings_set_enable_javascript(settings, FALSE);
  webkit_settings_set_enable_javascript_markup(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_signal_connect(run->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     // FALSE leaves the decision to WebKit's default handling; responses belong to
                     // loads that were let through earlier.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       WebKitNavigationAction* action =
                           webkit_navigation_policy_decision_get_navigation_action(
                               WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const char* uri =
                           webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       if (uri && allowed_uri(uri)) return FALSE;
                     }
                     // Reached by navigations to other schemes and by requests for a new window.
                     // TRUE tells WebKit the decision has been made.
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(run->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                     // WebKit also sends this event after a failed load, so a failure goes on to
                     // printing too and does not wait for the timer.
                     if (event == WEBKIT_LOAD_FINISHED) page_ready(static_cast<Run*>(p));
                   }),
                   run);

  run->window = gtk_offscreen_window_new();
  gtk_widget_set_name(run->window, run->job.label.c_str());
  gtk_window_set_title(GTK_WINDOW(run->window), run->job.title.c_str());
  gtk_widget_set_size_request(GTK_WIDGET(run->view), run->job.width, run->job.height);
  gtk_container_add(GTK_CONTAINER(run->window), GTK_WIDGET(run->view));
  // An offscreen window lays the page out at its size and never reaches the screen.
  gtk_widget_show_all(run->window);

  run->load_timer = g_timeout_add(
      static_cast<guint>(run->job.load_wait.count()),
      +[](gpointer p) -> gboolean {
        auto* r = static_cast<Run*>(p);
        r->load_timer = 0;
        page_ready(r);
        return G_SOURCE_REMOVE;
      },
      run);
  // Started last, with the signals and the timer already in place.
  webkit_web_view_load_uri(run->view, run->job.source_url.c_str());
}

}  // namespace

// Can be called from different threads. Returns false, and drops the task, when GTK could not be
// initialised, for instance without a display; the first call's answer holds for the process.
bool gtk_thread_post(std::function<void()> task) {
  static std::once_flag once;
  static bool up = false;
  std::call_once(once, [] {
    std::promise<bool> ready;
    std::future<bool> started = ready.get_future();
    std::thread([ready = std::move(ready)]() mutable {
      bool ok = gtk_init_check(nullptr, nullptr);
      // Answered before gtk_main, which does not return while the loop runs; the first caller is
      // blocked on this value.
      ready.set_value(ok);
      if (ok) gtk_main();
    }).detach();
    up = started.get();
  });
  if (!up) return false;
  // Default priority puts the task ahead of ordinary idle work such as redraws. Adding a source is
  // allowed from other threads.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                  free_task);
  return true;
}

void print_to_pdf(PrintJob job, std::function<void(PrintOutcome)> done) {
  // Freed by conclude, or by open_window when there is no filter; both call done once, on the GTK
  // thread.
  auto* run = new Run;
  run->job = std::move(job);
  run->done = std::move(done);
  with_engine([run] { open_window(run); });
}

}  // namespace platform
