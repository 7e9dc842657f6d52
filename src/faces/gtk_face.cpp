/*
 * Runs the program's windows on GTK and WebKitGTK, with their tray icon, dialogs and clipboard.
 * Page requests arrive on the main thread through three schemes: the app's own for page files, ipc
 * for commands and asset for files on disk; answers made on other threads come back through
 * run_on_main(). Events travel the other way, queued by emit() and drained as scripts into each
 * view. records_mu guards the window records and events_mu the event queue. display_available()
 * has to initialise GTK before a shell is built; then run() holds the main loop until
 * exit_on_main() ends it and further posts are refused.
 */
#include "src/faces/gtk_face.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include "src/faces/answers.h"
#include "src/core/runtime.h"
#include "src/shell/window_state.h"
#include "src/platform/desktop.h"
#include "src/core/fileio.h"
#include "src/core/httpstatus.h"
#include "src/core/text.h"
#include "src/projects/assetproto.h"

namespace shell {
namespace {

using json = jsonx::json;

// "scheme://host[:port]" of a URL; "null" for pages without one (about:blank, data:), which
// never count as the program's own page.
std::string origin_of(const char* uri) {
  // WebKit gives a null address for a view that has loaded nothing yet.
  if (!uri) return "null";
  std::string u(uri);
  std::size_t colon = u.find("://");
  if (colon == std::string::npos) return "null";
  std::size_t end = u.find_first_of("/?#", colon + 3);
  return u.substr(0, end);
}

// Addresses a link hands to the default application instead of the window.
bool opens_outside(const std::string& uri) {
  std::string lower = uri.substr(0, 8);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:") ||
         lower.starts_with("tel:");
}

struct MainTask {
  std::function<void()> fn;
};

// Runs a posted task once. G_SOURCE_REMOVE makes GLib drop the source and call free_task(), so the
// task must not be deleted here.
gboolean run_task(gpointer p) {
  static_cast<MainTask*>(p)->fn();
  return G_SOURCE_REMOVE;
}
void free_task(gpointer p) { delete static_cast<MainTask*>(p); }

}  // namespace

// Changes to wins and to the records take records_mu, because windows() reads them from other
// threads. Lookups on the main thread go without the lock, which holds only as long as changes are
// made on that thread.
struct GtkShell::Impl {
  struct Win {
    WindowRecord record;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // While set, closing the window is left to the page, or becomes an exit request when no tray
    // is shown. A new page load clears it.
    bool close_taken_over = false;  // main thread only
  };
  GtkShell* self = nullptr;
  WebKitWebContext* context = nullptr;
  std::vector<Win> wins;
  mutable std::mutex records_mu;  // records are read from other threads
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  // Items by id, for new titles and the middle click. The widgets belong to tray_menu; these
  // pointers are borrowed.
  std::map<std::string, GtkWidget*> tray_items;
  TrayHandlers tray_handlers;

  // The pointer goes into the vector, so it is good only until a window is added or removed; null
  // when no label matches.
  Win* find(std::string_view label) {
    for (auto& w : wins)
      if (w.record.label == label) return &w;
    return nullptr;
  }
  // For the scheme and signal handlers, which are given the view and not the label.
  Win* find(WebKitWebView* view) {
    for (auto& w : wins)
      if (w.view == view) return &w;
    return nullptr;
  }
};

namespace {

// Answers a request from a body held whole in memory; used for page files and command replies,
// while asset files are streamed by finish_asset().
void finish_scheme(WebKitURISchemeRequest* req, int status, const std::string& content_type,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string body) {
  // g_bytes_new copies the bytes, so the answer does not depend on `body` after this function
  // returns.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* hs = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given here replace the response's own, so the page's fetch would not see the type
  // that tells a plain text answer from JSON.
  soup_message_headers_replace(hs, "Content-Type", content_type.c_str());
  for (const auto& [k, v] : headers) soup_message_headers_append(hs, k.c_str(), v.c_str());
  // The response takes over the header object, so it is not freed here, unlike the three objects
  // below.
  webkit_uri_scheme_response_set_http_headers(resp, hs);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Collects a request body; no stream gives an empty string. `used` counts the bytes filled, while
// out.size() is the room available, so the buffer is cut to `used` at the end.
std::string read_all(GInputStream* in) {
  std::string out;
  if (!in) return out;
  std::size_t used = 0;
  for (;;) {
    // A full buffer at least doubles: 16384 bytes at first, then 32768, then 65536. The bytes read
    // so far are carried over.
    if (used == out.size()) {
      // Read straight into the body; a grown one takes large pages before it is first written.
      std::string grown = shell::body_buffer(std::max(used * 2, std::size_t{1} << 14));
      std::memcpy(grown.data(), out.data(), used);
      out = std::move(grown);
    }
    gssize n = g_input_stream_read(in, out.data() + used, out.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

void on_app_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  (void)self;
  // A scheme handler finds the options through the view, where create_window() attached them.
  auto* opts = static_cast<GtkOptions*>(g_object_get_data(G_OBJECT(webkit_uri_scheme_request_get_web_view(req)), "vorn-options"));
  SchemeAnswer a;
  if (opts && opts->pages) a = opts->pages(webkit_uri_scheme_request_get_uri(req));
  else a = {500, "text/plain", {}, "no pages"};
  finish_scheme(req, a.status, a.content_type, a.headers, std::move(a.body));
}

// The body of an asset answer, read as WebKit asks for it (off the main thread: the stream has no
// asynchronous read of its own, so GIO runs these reads on its thread pool).
struct AssetStream {
  // GObject needs the parent as the first member; the casts between GInputStream and AssetStream
  // rest on it.
  GInputStream parent;
  // Owned by the stream. A raw pointer, because GObject allocates the instance without running C++
  // constructors; null before it is set and after close.
  assetproto::BodyReader* reader;
};
struct AssetStreamClass {
  GInputStreamClass parent_class;
};
// Defines asset_stream_get_type() and asset_stream_parent_class, and ties the type to the
// asset_stream_class_init() and asset_stream_init() functions below.
G_DEFINE_TYPE(AssetStream, asset_stream, G_TYPE_INPUT_STREAM)

gssize asset_stream_read(GInputStream* stream, void* buf, gsize count, GCancellable*,
                         GError** error) {
  // Follows the GInputStream contract: a positive count is data, 0 the end and -1 an error with
  // `error` set. A stream without a reader is at its end.
  auto* self = reinterpret_cast<AssetStream*>(stream);
  long n = self->reader ? self->reader->read(static_cast<char*>(buf), count) : 0;
  if (n < 0) {
    // Saved at once, since the calls that build the error may change errno.
    const int err = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(err), g_strerror(err));
    return -1;
  }
  return n;
}

gboolean asset_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<AssetStream*>(stream);
  delete self->reader;  // closes the file as soon as WebKit is done with it
  // Finalize deletes the reader as well, so the pointer has to be cleared here.
  self->reader = nullptr;
  return TRUE;
}

// Frees a reader that close did not take, then hands on to the parent class, as every GObject
// finalize must.
void asset_stream_finalize(GObject* object) {
  delete reinterpret_cast<AssetStream*>(object)->reader;
  G_OBJECT_CLASS(asset_stream_parent_class)->finalize(object);
}

void asset_stream_class_init(AssetStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = asset_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = asset_stream_close;
  G_OBJECT_CLASS(klass)->finalize = asset_stream_finalize;
}

void asset_stream_init(AssetStream* self) { self->reader = nullptr; }

// Turns an asset answer into a response whose body is read from the stream on demand, so a large
// file is not loaded whole first.
void finish_asset(WebKitURISchemeRequest* req, assetproto::Answer a) {
  // Length, status and type are taken before the answer is moved into the reader below.
  const std::uint64_t length = a.body_size();
  const int status = a.status;
  std::string type;
  if (const std::string* t = a.header("content-type")) type = *t;
  SoupMessageHeaders* hs = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content type is among the answer's own headers when it has one, so it is not added
  // separately as in finish_scheme().
  for (const auto& [k, v] : a.headers) soup_message_headers_append(hs, k.c_str(), v.c_str());
  auto* stream = static_cast<AssetStream*>(g_object_new(asset_stream_get_type(), nullptr));
  stream->reader = new assetproto::BodyReader(std::move(a));
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status),
                                        httpstatus::reason_or_generic(status));
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, hs);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  // Drops only the local reference; the response keeps the stream alive while it is being read.
  g_object_unref(stream);
}

// asset://<any host>/<percent-encoded absolute path>[?query]: answered on the blocking pool,
// finished on the main thread.
void on_asset_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  assetproto::Request ar;
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  // A request without a method is treated as GET.
  ar.method = m ? m : "GET";
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  uri = uri.substr(0, uri.find('#'));
  std::size_t sep = uri.find("://");
  std::size_t path_at = sep == std::string::npos ? std::string::npos : uri.find('/', sep + 3);
  ar.target = path_at == std::string::npos ? "/" : uri.substr(path_at);
  if (SoupMessageHeaders* hs = webkit_uri_scheme_request_get_http_headers(req)) {
    if (const char* o = soup_message_headers_get_one(hs, "Origin")) ar.origin = o;
    if (const char* r = soup_message_headers_get_one(hs, "Range")) ar.range = r;
  }
  // Settled here on the main thread, so the pool task works on its own copies.
  const std::string allowed = assetproto::allowed_origin(self->asset_origins(), ar.origin);
  // Keeps the request alive after this handler returns. The reference is dropped once, either
  // after the answer is finished or when run_on_main() refuses the task.
  g_object_ref(req);
  rt::spawn_blocking([self, req, allowed, ar = std::move(ar)]() mutable {
    // std::function needs a copyable callable, so the answer travels behind a shared pointer and
    // is moved out when it is used.
    auto answer = std::make_shared<assetproto::Answer>(
        assetproto::respond(shell::asset_scope(), allowed, ar));
    if (!self->run_on_main([req, answer] {
          finish_asset(req, std::move(*answer));
          g_object_unref(req);
        }))
      g_object_unref(req);
  });
}

}  // namespace

// Calls arrive as POST ipc://localhost/<command>, body JSON or raw bytes.
static void on_ipc_scheme(WebKitURISchemeRequest* req, gpointer data) {
  // Turns one request into a CallRequest and hands it on. The answer may come later and from
  // another thread, through the responder.
  auto* self = static_cast<GtkShell*>(data);
  GtkShell::Impl* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(webkit_uri_scheme_request_get_web_view(req)), "vorn-impl"));
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  // The origin is taken from the address the view shows, not from a header in the request.
  std::string origin = origin_of(webkit_web_view_get_uri(view));
  std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", origin.empty() ? "*" : origin},
                                                           {"Access-Control-Allow-Headers", "*"}};
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  // A preflight is answered with the permissions alone; no command is run for it.
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    finish_scheme(req, 204, "text/plain", cors, "");
    return;
  }
  CallRequest call;
  const char* path = webkit_uri_scheme_request_get_path(req);
  // The path without its leading slash is the command name: "/read%20me" gives "read me".
  call.name = text::percent_decode(path && path[0] == '/' ? path + 1 : (path ? path : ""));
  call.origin = origin;
  // The window label stays empty when the view is not in the list.
  if (impl)
    if (auto* w = impl->find(view)) call.window = w->record.label;
  std::string content_type;
  if (SoupMessageHeaders* hs = webkit_uri_scheme_request_get_http_headers(req)) {
    // libsoup takes a plain C callback, so the lambda captures nothing and reaches the headers
    // through the user pointer.
    soup_message_headers_foreach(
        hs,
        [](const char* name, const char* value, gpointer p) {
          static_cast<Headers*>(p)->add(name, value);
        },
        &call.headers);
  }
  if (const std::string* ct = call.headers.get("Content-Type")) content_type = *ct;
  const std::string* accept = call.headers.get("Accept");
  // Worked out now, because the responder decides the form of the answer after the call's headers
  // have been moved away.
  const bool plain = accept && accepts_plain_text(*accept);
  // The body's stream is ours to release; it holds the body's bytes.
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  std::string body = read_all(in);
  if (in) g_object_unref(in);
  // A prefix test, so parameters after the type do not matter: "application/octet-stream; x=1"
  // still counts as raw bytes.
  if (content_type.rfind("application/octet-stream", 0) == 0) {
    call.payload = Payload(Bytes(body.begin(), body.end()));
  } else if (body.empty()) {
    // No body at all stands for JSON null; other text is passed on as JSON text without being
    // parsed here.
    call.payload = Payload(json(nullptr));
  } else {
    call.payload = Payload(shell::JsonText{std::move(body)});
  }
  // Held until the answer is finished, since the responder can run long after this handler has
  // returned.
  g_object_ref(req);
  call.responder = Responder([self, req, cors, plain](Reply r) {
    AnswerBody a = answer_body(r, plain);
    // The finishing step runs after this callback has returned and `r` is gone, so it needs a
    // string of its own: a copy for a written reply, the moved text otherwise.
    std::string text = r.written ? std::string(a.body) : std::move(a.owned);
    auto finish = [req, cors, status = a.status, type = a.type, text = std::move(text)]() mutable {
      finish_scheme(req, status, type, cors, std::move(text));
      g_object_unref(req);
    };
    // When the loop no longer takes tasks, finish never runs, and the reference it would have
    // dropped is dropped here.
    if (!self->run_on_main(finish)) g_object_unref(req);
  });
  self->dispatch_call(std::move(call));
}

// Needs GTK to be initialised already. The schemes are registered before any view exists, and the
// handlers keep `this`, so the shell has to outlive the requests it answers.
GtkShell::GtkShell(GtkOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  main_thread_ = std::this_thread::get_id();
  impl_->context = webkit_web_context_get_default();
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl_->context);
  webkit_web_context_register_uri_scheme(impl_->context, options_.scheme.c_str(), on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(impl_->context, "ipc", on_ipc_scheme, this, nullptr);
  // Marked secure so that requests to these schemes do not count as mixed content on a secure
  // page.
  webkit_security_manager_register_uri_scheme_as_secure(sm, options_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(sm, "ipc");
  // The page has another origin than ipc and asset, so its fetch calls reach them only when they
  // are enabled for CORS.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "ipc");
  webkit_web_context_register_uri_scheme(impl_->context, "asset", on_asset_scheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "asset");
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(impl_->context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
                       auto* impl = static_cast<Impl*>(p);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Vorn Rozirari");
                       webkit_application_info_set_version(info, 0, 9, 296);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // An automation session asks for a view to drive. It gets the existing
                       // "main" window's view, or null when there is none, and no new window is
                       // opened.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer q) -> WebKitWebView* {
                                          auto* im = static_cast<Impl*>(q);
                                          Impl::Win* w = im->find("main");
                                          return w ? w->view : nullptr;
                                        }),
                                        impl);
                     }),
                     impl_.get());
  }
  g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change",
                   G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer p) {
                     auto* self = static_cast<GtkShell*>(p);
                     // Counted up before asking, so the request below carries the number of this
                     // change.
                     ++self->clipboard_changes_;
                     self->refresh_clipboard_files();
                   }),
                   this);
  // The signal reports later changes only, so what is on the clipboard at the start is asked for
  // here.
  refresh_clipboard_files();
}

// Asks for the clipboard's file addresses without waiting. The answer lands in clipboard_files_,
// where clipboard_file_uris() reads it.
void GtkShell::refresh_clipboard_files() {
  struct Ask {
    // Shared ownership lets a late answer be stored without touching the shell itself.
    std::shared_ptr<ClipboardFiles> files;
    std::uint64_t seq;
  };
  auto* ask = new Ask{clipboard_files_, clipboard_changes_.load()};
  gtk_clipboard_request_uris(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      +[](GtkClipboard*, gchar** uris, gpointer p) {
        std::unique_ptr<Ask> ask(static_cast<Ask*>(p));
        std::vector<std::string> list;
        // `uris` is null when the clipboard holds no addresses; the empty list then replaces the
        // previous one. The array still belongs to GTK.
        for (gchar** u = uris; u && *u; ++u) list.emplace_back(*u);
        std::lock_guard lock(ask->files->mu);
        // Answers may come back out of order: an older change never replaces a newer one.
        if (ask->seq < ask->files->seq) return;
        ask->files->seq = ask->seq;
        ask->files->uris = std::move(list);
      },
      ask);
}

GtkShell::~GtkShell() = default;

// gtk_init_check returns false when no display can be opened, where gtk_init would end the
// process.
bool GtkShell::display_available(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

// Queues a task for the main loop and may be called from any thread. The task does not run inside
// this call, even on the main thread. False means it was refused and will not run, so the caller
// must release what the task was to release; true means only that it is queued.
bool GtkShell::run_on_main(std::function<void()> task) {
  if (!accepting_.load()) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new MainTask{std::move(task)}, free_task);
  return true;
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkShell::dispatch_call(CallRequest&& call) {
  // Called on the main thread from the scheme handler.
  if (call_handler_) call_handler_(std::move(call));
}

// Sends an event to the listeners and to the pages. The payload is turned into text once; bytes
// that are not valid UTF-8 are replaced instead of making dump() throw.
void GtkShell::emit(std::string_view name, const json& payload) {
  std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  sinks_.deliver(name, payload, [&] {
    std::lock_guard lock(events_mu_);
    pending_events_.emplace_back(std::string(name), std::move(text));
    // One scheduled drain serves any number of events: three emitted before it runs add three
    // entries and one task.
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      run_on_main([this] { drain_events(); });
    }
  });
}

// Runs on the main thread and passes the queued events to every view in the order they were
// queued.
void GtkShell::drain_events() {
  std::deque<std::pair<std::string, std::string>> events;
  {
    std::lock_guard lock(events_mu_);
    // Swapping the queue out keeps the lock short. The flag is cleared under the same lock, so an
    // event added afterwards schedules a new drain.
    events.swap(pending_events_);
    drain_scheduled_ = false;
  }
  for (const auto& [name, payload] : events) {
    // Name and payload are both JSON, which is valid as script: an event "tick" with 1 becomes
    // __vornEvent("tick",1). The test in front makes it do nothing on a page that has not defined
    // the receiver.
    std::string script = "window.__vornEvent&&window.__vornEvent(" + json(name).dump() + "," + payload + ")";
    for (auto& w : impl_->wins)
      if (w.view)
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

std::uint64_t GtkShell::listen(EventSink sink) { return sinks_.add(std::move(sink)); }

void GtkShell::unlisten(std::uint64_t id) { sinks_.remove(id); }

namespace {

// Gives an empty object for a file that is missing, not JSON or not an object, so callers can look
// up labels without further checks.
json read_window_state(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return json::object();
  // With exceptions turned off, bad text gives a discarded value, which fails the is_object() test
  // below.
  json v = json::parse(in, nullptr, false);
  return v.is_object() ? v : json::object();
}

}  // namespace

// Builds a window in a fixed order: place and size, the view, the signal handlers, then the page
// load. Main thread only.
void GtkShell::create_window(const WindowRecord& record) {
  Impl::Win w;
  w.record = record;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), record.title.c_str());
  const SavedPlace place = saved_place(read_window_state(options_.window_state_file), record.label,
                                      record.min_width, record.min_height);
  // The window opens whole on the monitor it appears on, a small one included.
  std::optional<WorkArea> area;
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // Some displays name no primary monitor; the first one is used then. With no monitor at all,
    // `area` stays empty.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (m) {
      GdkRectangle r{};
      gdk_monitor_get_workarea(m, &r);
      area = WorkArea{r.x, r.y, r.width, r.height};
    }
  }
  const OpeningPlace open =
      opening_place(record.width, record.height, record.min_width, record.min_height, place, area);
  gtk_window_set_default_size(GTK_WINDOW(w.window), open.width, open.height);
  GdkGeometry geom{};
  // The minimum comes from the computed opening place and not from the record.
  geom.min_width = open.min_width;
  geom.min_height = open.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geom, GDK_HINT_MIN_SIZE);
  // Testing x alone relies on x and y being set together. Without them the window manager chooses
  // the spot.
  if (open.x) gtk_window_move(GTK_WINDOW(w.window), *open.x, *open.y);
  if (place.maximized) gtk_window_maximize(GTK_WINDOW(w.window));
  if (place.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w.window));

  // Both properties can only be given at construction, hence g_object_new instead of the usual
  // constructor function.
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                        "is-controlled-by-automation", options_.automation, nullptr));
  // The scheme handlers receive only the request and get at this state through its view. The
  // pointers are borrowed, so options_ and impl_ must outlive the view.
  g_object_set_data(G_OBJECT(w.view), "vorn-options", &options_);
  g_object_set_data(G_OBJECT(w.view), "vorn-impl", impl_.get());
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  if (std::getenv("VORN_DEBUG_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  if (!options_.asset_media_base.empty()) {
    // The web engine's player takes no custom scheme: media elements given an asset:// address
    // load the same answer from the loopback listener instead.
    const std::string script = "(() => { const base = " + json(options_.asset_media_base).dump() + R"js(;
  const map = (v) => {
    const u = String(v);
    if (!u.startsWith("asset://")) return v;
    const at = u.indexOf("/", 8);
    return at < 0 ? v : base + u.slice(at + 1);
  };
  for (const proto of [HTMLMediaElement.prototype, HTMLSourceElement.prototype]) {
    const d = Object.getOwnPropertyDescriptor(proto, "src");
    Object.defineProperty(proto, "src", { ...d, set(v) { d.set.call(this, map(v)); } });
  }
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    const media = this instanceof HTMLMediaElement || this instanceof HTMLSourceElement;
    return setAttribute.call(this, name, media && String(name).toLowerCase() === "src" ? map(value) : value);
  };
})();)js";
    // Injected at document start, so the setters are replaced before the page's own scripts run;
    // frames inside the page do not get it.
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(w.view), us);
    webkit_user_script_unref(us);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));

  // Decides where a navigation goes. TRUE means the decision was made here, FALSE leaves it to
  // WebKit, which goes on with the navigation.
  g_signal_connect(w.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkShell*>(p);
                     // A response decision is not a navigation decision, so the cast below would
                     // not hold for it.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     const auto& opener = self->external_opener();
                     const auto& filter = self->navigation_filter();
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                     std::string uri = webkit_uri_request_get_uri(request);
                     // New windows are refused in every case; an outside address is handed to the
                     // opener first.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       if (opener && opens_outside(uri)) opener(uri);
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // A link clicked with Ctrl or Shift held goes where a "_blank" link goes.
                     const guint held = webkit_navigation_action_get_modifiers(action);
                     if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                         (held & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) && opener && opens_outside(uri)) {
                       opener(uri);
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     std::string label;
                     if (auto* w = self->impl()->find(view)) label = w->record.label;
                     // The filter has the last word on navigation within the window; returning
                     // false stops it.
                     if (filter && !filter(label, uri)) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   this);

  // FALSE in the focus handlers lets GTK go on with its own focus handling.
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<GtkShell*>(p)->window_event(win, WindowEvent::Kind::Focus, true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(w.window, "focus-out-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<GtkShell*>(p)->window_event(win, WindowEvent::Kind::Focus, false);
                     return FALSE;
                   }),
                   this);
  // TRUE keeps the window open, FALSE lets GTK destroy it. Without a takeover the window closes at
  // once.
  g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkShell*>(p);
                     // Saved first, while the window still exists and its size and place can be
                     // read.
                     self->save_window_state();
                     self->window_event(win, WindowEvent::Kind::CloseRequested, false);
                     for (auto& w : self->impl()->wins) {
                       if (static_cast<void*>(w.window) != win || !w.close_taken_over) continue;
                       // A window hidden with no tray on the desktop could never be reached or
                       // quit again: the close becomes an exit request, which the page confirms.
                       if (!self->tray_shown()) {
                         self->exit_on_main(std::nullopt);
                         return TRUE;
                       }
                       self->emit("window-close-requested", json{{"label", w.record.label}});
                       return TRUE;  // the page decides
                     }
                     return FALSE;
                   }),
                   this);
  // A page that is replaced or reloaded no longer holds the close until it asks again.
  g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent ev, gpointer p) {
                     if (ev != WEBKIT_LOAD_STARTED) return;
                     if (auto* w = static_cast<GtkShell*>(p)->impl()->find(view)) w->close_taken_over = false;
                   }),
                   this);
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget* win, gpointer p) {
                     auto* self = static_cast<GtkShell*>(p);
                     // Must come before forget_window(), because the event's label is looked up in
                     // the list the window is then removed from.
                     self->window_event(win, WindowEvent::Kind::Destroyed, false);
                     self->forget_window(win);
                   }),
                   this);

  std::string start = options_.scheme + "://localhost/" + record.url;
  // The page loads even when the window stays hidden, so a window shown later already has its
  // content.
  webkit_web_view_load_uri(w.view, start.c_str());
  if (record.visible) gtk_widget_show_all(w.window);
  std::lock_guard lock(impl_->records_mu);
  // The handlers above keep the shell and not a pointer to `w`: it is moved into the vector here,
  // and entries shift when another window goes.
  impl_->wins.push_back(std::move(w));
}

// Translates a GTK signal into a WindowEvent. `focused` has a meaning for focus events only.
void GtkShell::window_event(void* win, WindowEvent::Kind kind, bool focused) {
  WindowEvent ev;
  ev.kind = kind;
  ev.focused = focused;
  for (auto& w : impl_->wins)
    if (static_cast<void*>(w.window) == win) ev.label = w.record.label;
  // The record is updated before the handler runs, and the lock is released first, so a handler
  // may call windows() and sees the new focus.
  if (kind == WindowEvent::Kind::Focus) {
    std::lock_guard lock(impl_->records_mu);
    for (auto& w : impl_->wins)
      if (static_cast<void*>(w.window) == win) w.record.focused = focused;
  }
  if (window_event_handler_) window_event_handler_(ev);
}

void GtkShell::forget_window(void* win) {
  // Worked out under the lock but acted on after it: exit_on_main() runs a handler that may call
  // windows(), and the mutex is not recursive.
  bool last = false;
  {
    std::lock_guard lock(impl_->records_mu);
    std::erase_if(impl_->wins, [win](const Impl::Win& w) { return static_cast<void*>(w.window) == win; });
    last = impl_->wins.empty();
  }
  // Like closing the last window of any desktop program. With a code: a request without one is
  // held for the page's question, and no page is left to ask it.
  if (last) exit_on_main(0);
}

// Writes the place of every open window, or does nothing when no file is configured.
void GtkShell::save_window_state() {
  if (options_.window_state_file.empty()) return;
  // Starts from the stored state, so windows that are not open now keep their saved places.
  json state = read_window_state(options_.window_state_file);
  for (auto& w : impl_->wins) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    GdkWindow* gw = gtk_widget_get_window(w.window);
    // A window that was never realised has no GdkWindow; its state then reads as neither maximized
    // nor fullscreen.
    GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState{};
    json s = json::object();
    s["width"] = width;
    s["height"] = height;
    s["x"] = x;
    s["y"] = y;
    s["maximized"] = (st & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    s["visible"] = static_cast<bool>(gtk_widget_get_visible(w.window));
    s["fullscreen"] = (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    state[w.record.label] = s;
  }
  std::error_code ec;
  std::filesystem::create_directories(options_.window_state_file.parent_path(), ec);
  // Through the atomic writer: a full disk keeps the last places instead of an empty file.
  (void)storage::atomic_write(options_.window_state_file, state.dump(2));
}

// Returns copies made under the lock, so other threads hold nothing that points into the list.
std::vector<WindowRecord> GtkShell::windows() const {
  std::lock_guard lock(impl_->records_mu);
  std::vector<WindowRecord> out;
  for (const auto& w : impl_->wins) out.push_back(w.record);
  return out;
}

// Takes effect later, on the main thread. The label is copied, since the caller's view may be gone
// by then, and the window is looked up only when the task runs.
void GtkShell::set_close_takeover(std::string_view label, bool on) {
  std::string name(label);
  run_on_main([this, name, on] {
    if (Impl::Win* w = impl_->find(name)) w->close_taken_over = on;
  });
}

// Acts at once, so it belongs on the main thread, unlike set_close_takeover(), which posts. An
// unknown label is ignored.
void GtkShell::set_window_visible(std::string_view label, bool visible) {
  Impl::Win* w = impl_->find(label);
  if (!w) return;
  if (visible) gtk_widget_show_all(w->window);
  else gtk_widget_hide(w->window);
  std::lock_guard lock(impl_->records_mu);
  w->record.visible = visible;
}

// Shows the window, raises it and asks for focus. A minimized window is restored explicitly only
// when `unminimize` is set; false means no such window.
bool GtkShell::show_window(std::string_view label, bool unminimize) {
  Impl::Win* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_show_all(w->window);
  if (unminimize) gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_window_present(GTK_WINDOW(w->window));
  std::lock_guard lock(impl_->records_mu);
  w->record.visible = true;
  return true;
}

// Blocks until the main loop ends and returns the exit code. The calling thread becomes the main
// thread.
int GtkShell::run(std::function<void()> ready) {
  main_thread_ = std::this_thread::get_id();
  // GLib delivers these signals through the main loop, so the callback may do ordinary work that a
  // raw signal handler must not. The exit request carries no code and can be held; the source
  // stays for the next signal.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer p) -> gboolean {
      static_cast<GtkShell*>(p)->exit_on_main(std::nullopt);
      return G_SOURCE_CONTINUE;
    }, this);
  // Queued before the loop starts, so it runs from inside the loop and may already use everything
  // that needs one.
  if (ready) run_on_main(std::move(ready));
  gtk_main();
  // exit_on_main() has normally done this already; here it also covers a loop that ended in
  // another way.
  accepting_.store(false);
  RunEvent final_event;
  final_event.kind = RunEvent::Kind::Exit;
  if (run_event_handler_) run_event_handler_(final_event);
  return exit_code_;
}

// Safe to call from any thread, since it only posts; the decision is made later in exit_on_main().
void GtkShell::request_exit(std::optional<int> code) {
  run_on_main([this, code] { exit_on_main(code); });
}

// Asks the handler first and then ends the loop. Once an exit is under way, further requests
// return at the first line.
void GtkShell::exit_on_main(std::optional<int> code) {
  if (!accepting_.load()) return;
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.code = code;
  if (run_event_handler_) run_event_handler_(event);
  // A handler that sets `hold` cancels this request; nothing has been changed yet, so the program
  // simply goes on.
  if (event.hold) return;
  // A request without a code that nobody holds ends with 0.
  exit_code_ = code.value_or(0);
  save_window_state();
  accepting_.store(false);
  gtk_main_quit();
}

// Builds the menu and the indicator. Returns nothing on success and an error text when the
// indicator cannot be made.
std::optional<std::string> GtkShell::create_tray(const TraySpec& spec, TrayHandlers handlers) {
  impl_->tray_handlers = std::move(handlers);
  // The indicator wants an icon file: the built-in icon goes to the runtime folder.
  std::string icon_path;
  if (!spec.icon_rgba.empty()) {
    // Eight bits per channel and four channels, so a row takes width * 4 bytes. The pixbuf borrows
    // the bytes of `spec`, which is enough because it is saved and released right here.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             spec.icon_width, spec.icon_height, spec.icon_width * 4,
                                             nullptr, nullptr);
    const char* rt = g_get_user_runtime_dir();
    std::filesystem::path dir = std::filesystem::path(rt ? rt : g_get_tmp_dir()) / "com.mavrel.quorbapp";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::path file = dir / "tray-icon.png";
    // icon_path stays empty when the file cannot be written; the indicator is then made without an
    // icon file.
    if (gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr)) icon_path = file.string();
    g_object_unref(pb);
  }
  impl_->tray_menu = gtk_menu_new();
  for (const auto& item : spec.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.title.c_str());
    gtk_widget_set_sensitive(mi, item.enabled);
    // The item owns this copy of its id and g_free releases it along with the item; the activate
    // handler reads it to tell which entry was chosen.
    g_object_set_data_full(G_OBJECT(mi), "vorn-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer p) {
                       auto* impl = static_cast<Impl*>(p);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "vorn-id"));
                       if (impl->tray_handlers.menu && id) impl->tray_handlers.menu(id);
                     }),
                     impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->tray_menu), mi);
    impl_->tray_items[item.id] = mi;
  }
  // Menu items start hidden, so without this the menu would open empty.
  gtk_widget_show_all(impl_->tray_menu);
  impl_->indicator = app_indicator_new("com.mavrel.quorbapp", icon_path.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl_->indicator) return "не удалось создать значок в системном лотке";
  app_indicator_set_title(impl_->indicator, spec.tooltip.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->tray_menu));
  // Indicators open their menu on a left click; the middle click opens the window instead.
  if (auto it = impl_->tray_items.find("tray-open"); it != impl_->tray_items.end())
    app_indicator_set_secondary_activate_target(impl_->indicator, it->second);
  // A new indicator is passive, which means hidden, until its status is set.
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::nullopt;
}

// Tells whether anything on the desktop displays the indicator. The delete-event handler depends
// on it before it leaves a window to the page.
bool GtkShell::tray_shown() const {
  if (!impl_->indicator) return false;
  // A StatusNotifier host (the panels of most desktops) shows the indicator.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // Blocks for at most 2000 milliseconds. The no-auto-start flag keeps the question from
    // launching a watcher that is not running.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    g_object_unref(bus);
    bool registered = false;
    if (answer) {
      GVariant* value = nullptr;
      // The property arrives wrapped in a variant inside a tuple, so it is unwrapped once; its
      // type is checked before it is read as a boolean.
      g_variant_get(answer, "(v)", &value);
      registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(answer);
    }
    if (registered) return true;
  }
  // Without one the indicator falls back to an icon in an XEmbed system tray, when X has one.
  GdkDisplay* display = gdk_display_get_default();
  // XEmbed trays exist only under X11, so on any other display the answer is no.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // A tray claims a selection named after its screen, "_NET_SYSTEM_TRAY_S0" for screen 0; no owner
  // means no tray.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

bool GtkShell::set_tray_item_title(std::string_view item_id, const std::string& title) {
  auto it = impl_->tray_items.find(std::string(item_id));
  if (it == impl_->tray_items.end()) return false;
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), title.c_str());
  return true;
}

// Returns at once; `done` is called later from the response handler, with an empty list when the
// user cancels. An unknown window label gives a dialog without a parent.
void GtkShell::show_file_dialog(FileDialog dialog, FileDialogDone done) {
  Impl::Win* w = impl_->find(dialog.window);
  GtkFileChooserAction action = dialog.kind == FileDialog::Kind::PickFolder
                                    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                    : dialog.kind == FileDialog::Kind::SaveFile ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
  // This reference is kept until the response handler releases it, which keeps the chooser alive
  // while it is open.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      dialog.title ? dialog.title->c_str() : nullptr, w ? GTK_WINDOW(w->window) : nullptr, action,
      nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // GTK accepts a suggested name only in save mode.
  if (dialog.default_name && action == GTK_FILE_CHOOSER_ACTION_SAVE)
    gtk_file_chooser_set_current_name(fc, dialog.default_name->c_str());
  if (dialog.folder) gtk_file_chooser_set_current_folder(fc, dialog.folder->c_str());
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  // Several choices are allowed only when opening files; the request is ignored for saving and for
  // folders.
  gtk_file_chooser_set_select_multiple(fc, dialog.multiple && action == GTK_FILE_CHOOSER_ACTION_OPEN);
  for (const auto& f : dialog.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // An extension is given without its dot: "png" becomes "*.png".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  // The C callback takes only a pointer, so the function moves to the heap and is deleted after
  // the single response.
  auto* cb = new FileDialogDone(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* done = static_cast<FileDialogDone*>(p);
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The list and each name in it belong to the caller, so both are freed once
                       // the names are copied.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* it = files; it; it = it->next) {
                         paths.emplace_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                     }
                     (*done)(std::move(paths));
                     delete done;
                     g_object_unref(d);
                   }),
                   cb);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Does not wait either: `done` gets the index of the pressed button in box.buttons, or -1 when the
// dialog was closed without one.
void GtkShell::show_message_box(MessageBox box, std::function<void(int button)> done) {
  Impl::Win* w = impl_->find(box.window);
  GtkMessageType type = box.kind == "error" ? GTK_MESSAGE_ERROR
                        : box.kind == "warning" ? GTK_MESSAGE_WARNING
                                                : GTK_MESSAGE_INFO;
  // The "%s" keeps percent signs in the message from being read as format directives.
  GtkWidget* d = gtk_message_dialog_new(w ? GTK_WINDOW(w->window) : nullptr, GTK_DIALOG_MODAL, type,
                                        GTK_BUTTONS_NONE, "%s", box.message.c_str());
  if (box.title) gtk_window_set_title(GTK_WINDOW(d), box.title->c_str());
  std::vector<std::string> buttons = box.buttons.empty() ? std::vector<std::string>{"OK"} : box.buttons;
  // The affirmative button comes last on GTK dialogs.
  for (int i = static_cast<int>(buttons.size()) - 1; i >= 0; --i)
    gtk_dialog_add_button(GTK_DIALOG(d), buttons[static_cast<std::size_t>(i)].c_str(), i);
  // The response number is the index in `buttons`. With {"Yes", "No"}, "No" is added first as 1
  // and "Yes" last as 0, and 0 is the default.
  gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
  auto* cb = new std::function<void(int)>(std::move(done));
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                     auto* done = static_cast<std::function<void(int)>*>(p);
                     (*done)(response >= 0 ? response : -1);
                     delete done;
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                   }),
                   cb);
  gtk_widget_show_all(d);
}

std::uint64_t GtkShell::clipboard_change_count() { return clipboard_changes_.load(); }

// Returns the last stored answer without asking the clipboard, so it can trail
// clipboard_change_count() until the answer to a change has arrived.
std::vector<std::string> GtkShell::clipboard_file_uris() {
  std::lock_guard lock(clipboard_files_->mu);
  return clipboard_files_->uris;
}

std::string GtkShell::titlebar_double_click_action() { return platform::titlebar_double_click_action(); }

// GTK runs its main loop while it waits for the owner of the clipboard, so other handlers may run
// before this returns. No text gives nothing, which differs from an empty text.
std::optional<std::string> GtkShell::read_clipboard_text() {
  gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!t) return std::nullopt;
  std::string s(t);
  g_free(t);
  return s;
}

void GtkShell::write_clipboard_text(std::string text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                         static_cast<gint>(text.size()));
}

std::optional<Shell::RgbaImage> GtkShell::read_clipboard_image() {
  GdkPixbuf* pb = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!pb) return std::nullopt;
  // Both branches give a reference of our own, which is why both pixbufs are released at the end.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? g_object_ref(pb) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  RgbaImage img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  // Rows in a pixbuf may be padded, so each is copied by itself: an image 3 pixels wide gives 12
  // bytes a row, whatever the stride.
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  // The cast comes first so that the product is computed in size_t and not in int.
  img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y)
    std::memcpy(img.rgba.data() + static_cast<std::size_t>(y) * img.width * 4, px + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(img.width) * 4);
  g_object_unref(rgba);
  g_object_unref(pb);
  return img;
}

// The buffer has to hold width * height * 4 bytes in RGBA order. An image without area is ignored.
void GtkShell::write_clipboard_image(RgbaImage image) {
  if (image.width <= 0 || image.height <= 0) return;
  // The pixbuf does not copy the pixels, so they move to the heap and are deleted by its callback
  // when the last reference goes.
  auto* data = new std::vector<std::uint8_t>(std::move(image.rgba));
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(
      data->data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4,
      +[](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, data);
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pb);
  g_object_unref(pb);
}

namespace {

json size_json(int w, int h) {
  json o = json::object();
  o["width"] = w;
  o["height"] = h;
  return o;
}
json point_json(int x, int y) {
  json o = json::object();
  o["x"] = x;
  o["y"] = y;
  return o;
}

// GDK reports logical pixels and the page gets physical ones: 1920 by 1080 at scale 2 becomes 3840
// by 2160. No monitor gives null.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  json o = json::object();
  const char* model = gdk_monitor_get_model(m);
  o["name"] = model ? model : "";
  o["size"] = size_json(geo.width * scale, geo.height * scale);
  o["position"] = point_json(geo.x * scale, geo.y * scale);
  json wa = json::object();
  wa["position"] = point_json(work.x * scale, work.y * scale);
  wa["size"] = size_json(work.width * scale, work.height * scale);
  o["workArea"] = wa;
  o["scaleFactor"] = scale;
  return o;
}

}  // namespace

// Carries out one window command from the page, on the main thread. The two listing commands come
// before the lookup because they need no window; the others fail when the label is unknown.
Reply GtkShell::window_command(std::string_view label, std::string_view command, const json& args) {
  const auto ok = [] { return Reply::value_of(nullptr); };
  if (command == "get_all_windows") {
    json out = json::array();
    for (const auto& w : impl_->wins) out.push_back(w.record.label);
    return Reply::value_of(out);
  }
  // Each window has exactly one view, so both labels are the same.
  if (command == "get_all_webviews") {
    json out = json::array();
    for (const auto& w : impl_->wins) {
      json o = json::object();
      o["label"] = w.record.label;
      o["windowLabel"] = w.record.label;
      out.push_back(o);
    }
    return Reply::value_of(out);
  }
  Impl::Win* w = impl_->find(label);
  if (!w) return Reply::error("окно " + std::string(label) + " не найдено");
  GtkWindow* win = GTK_WINDOW(w->window);
  GdkWindow* gw = gtk_widget_get_window(w->window);
  GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState{};
  const int scale = gtk_widget_get_scale_factor(w->window);
  // Page sizes are physical unless marked logical; GTK works in logical pixels.
  auto logical = [&](const json& v) {
    double n = v.is_number() ? v.get<double>() : 0;
    return static_cast<int>(args.value("unit", "physical") == "logical" ? n : n / scale);
  };
  GdkDisplay* display = gtk_widget_get_display(w->window);

  if (command == "inner_size" || command == "outer_size" || command == "webview_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    // The frame includes the decorations. Before the window is realised there is none, and the
    // inner size is given.
    if (command == "outer_size" && gw) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      width = frame.width, height = frame.height;
    }
    return Reply::value_of(size_json(width * scale, height * scale));
  }
  if (command == "inner_position" || command == "outer_position" || command == "webview_position") {
    int x = 0, y = 0;
    // The view fills the window, so its position within it is the origin.
    if (command == "webview_position") return Reply::value_of(point_json(0, 0));
    gtk_window_get_position(win, &x, &y);
    return Reply::value_of(point_json(x * scale, y * scale));
  }
  if (command == "cursor_position") {
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return Reply::value_of(point_json(x * scale, y * scale));
  }
  if (command == "scale_factor") return Reply::value_of(scale);
  if (command == "title") return Reply::value_of(std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : ""));
  if (command == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Reply::value_of(dark ? "dark" : "light");
  }
  if (command == "is_fullscreen") return Reply::value_of((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (command == "is_maximized") return Reply::value_of((st & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  if (command == "is_minimized") return Reply::value_of((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (command == "is_focused") return Reply::value_of(static_cast<bool>(gtk_window_is_active(win)));
  if (command == "is_visible") return Reply::value_of(static_cast<bool>(gtk_widget_get_visible(w->window)));
  if (command == "is_decorated") return Reply::value_of(static_cast<bool>(gtk_window_get_decorated(win)));
  // GTK has no separate flag for maximizing, so resizability answers both.
  if (command == "is_resizable" || command == "is_maximizable")
    return Reply::value_of(static_cast<bool>(gtk_window_get_resizable(win)));
  if (command == "is_minimizable" || command == "is_closable") return Reply::value_of(true);
  if (command == "is_enabled") return Reply::value_of(static_cast<bool>(gtk_widget_get_sensitive(w->window)));
  if (command == "is_always_on_top") return Reply::value_of((st & GDK_WINDOW_STATE_ABOVE) != 0);
  if (command == "current_monitor")
    return Reply::value_of(gw ? monitor_json(gdk_display_get_monitor_at_window(display, gw)) : json(nullptr));
  if (command == "primary_monitor") {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return Reply::value_of(monitor_json(m));
  }
  if (command == "available_monitors") {
    json out = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return Reply::value_of(out);
  }
  if (command == "monitor_from_point")
    return Reply::value_of(monitor_json(
        gdk_display_get_monitor_at_point(display, logical(args.value("x", json(0))), logical(args.value("y", json(0))))));
  if (command == "set_size") {
    gtk_window_resize(win, logical(args.value("width", json(0))), logical(args.value("height", json(0))));
    return ok();
  }
  if (command == "set_min_size") {
    GdkGeometry geom{};
    // Without a width the minimum is removed: an empty hint mask leaves no hint in force.
    if (!args.contains("width") || args["width"].is_null()) {
      gtk_window_set_geometry_hints(win, nullptr, &geom, GdkWindowHints(0));
    } else {
      geom.min_width = logical(args["width"]);
      geom.min_height = logical(args.value("height", json(0)));
      gtk_window_set_geometry_hints(win, nullptr, &geom, GDK_HINT_MIN_SIZE);
    }
    return ok();
  }
  if (command == "set_position") {
    gtk_window_move(win, logical(args.value("x", json(0))), logical(args.value("y", json(0))));
    return ok();
  }
  // Here and below the comma operator runs the GTK call, which returns nothing, and then yields
  // the reply.
  if (command == "set_always_on_top") return gtk_window_set_keep_above(win, args.value("value", false)), ok();
  if (command == "set_fullscreen") {
    if (args.value("value", false)) gtk_window_fullscreen(win);
    else gtk_window_unfullscreen(win);
    return ok();
  }
  if (command == "set_webview_zoom") {
    webkit_web_view_set_zoom_level(w->view, args.value("value", 1.0));
    return ok();
  }
  if (command == "set_progress_bar") return ok();  // no task-bar progress on this desktop
  if (command == "start_dragging" || command == "start_resize_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // The drag starts at the pointer's present position, because the command comes from the page
    // and brings no GDK event with coordinates or a time.
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    if (command == "start_dragging") {
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    } else {
      static const std::pair<const char*, GdkWindowEdge> edges[] = {
          {"East", GDK_WINDOW_EDGE_EAST},           {"North", GDK_WINDOW_EDGE_NORTH},
          {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
          {"South", GDK_WINDOW_EDGE_SOUTH},         {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
          {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"West", GDK_WINDOW_EDGE_WEST}};
      // Used when the direction is absent or matches no name in the table.
      GdkWindowEdge edge = GDK_WINDOW_EDGE_SOUTH_EAST;
      std::string dir = args.value("direction", std::string());
      for (const auto& [name, e] : edges)
        if (dir == name) edge = e;
      gtk_window_begin_resize_drag(win, edge, 1, x, y, GDK_CURRENT_TIME);
    }
    return ok();
  }
  if (command == "show") return show_window(label, false), ok();
  if (command == "hide") return set_window_visible(label, false), ok();
  if (command == "set_focus") return gtk_window_present(win), ok();
  // Goes through the delete-event handler, so the page can take the close over; "destroy" below
  // skips that question.
  if (command == "close") return gtk_window_close(win), ok();
  // The destroy handler removes the window from the list, so `w` must not be used after this call.
  if (command == "destroy") return gtk_widget_destroy(GTK_WIDGET(win)), ok();
  if (command == "maximize") return gtk_window_maximize(win), ok();
  if (command == "unmaximize") return gtk_window_unmaximize(win), ok();
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    // Decided by the state read at the start of the command.
    if (st & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
    return ok();
  }
  if (command == "minimize") return gtk_window_iconify(win), ok();
  if (command == "internal_toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    if (inspector) webkit_web_inspector_show(inspector);
    return ok();
  }
  // A command that matches no branch gets the same null answer as one that was carried out.
  return ok();
}

}  // namespace shell
