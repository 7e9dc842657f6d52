/*
 * Starts the program in one of three modes and takes it down again. After the options are parsed
 * and the runtime is started, run chooses between a single call from the command line, a headless
 * bridge and the desktop window. Each mode builds a shell and an App on it, makes that App
 * current, installs the handlers and enters the shell's loop, whose start callback runs setup_app.
 * Exit events come back through on_run_event, which cleans up once. The modes leave through
 * end_process, so their local objects are not destroyed on the normal way out.
 */
#include "src/app/run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>

#include "src/faces/bridge.h"
#include "src/faces/frontend.h"
#include "src/faces/gtk_face.h"
#include "src/faces/headless.h"
#include "src/core/runtime.h"
#include "src/ai/agg.h"
#include "src/ai/gpu.h"
#include "src/ai/llama.h"
#include "src/ai/models.h"
#include "src/app/call.h"
#include "src/app/navguard.h"
#include "src/app/single_instance.h"
#include "src/app/states.h"
#include "src/app/tray.h"
#include "src/core/fileio.h"
#include "src/core/jobs.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/core/threads.h"
#include "src/diag/actionlog.h"
#include "src/diag/hangwatch.h"
#include "src/diag/isolation.h"
#include "src/diag/keystore.h"
#include "src/diag/secrets.h"
#include "src/diag/sysfacts.h"
#include "src/diag/telemetry.h"
#include "src/diag/usage.h"
#include "src/files/upload.h"
#include "src/media/export_driver.h"
#include "src/media/prep_render.h"
#include "src/media/progress.h"
#include "src/net/report.h"
#include "src/net/testnet.h"
#include "src/platform/desktop.h"
#include "src/platform/desktop_module.h"
#include "src/platform/paths.h"
#include "src/platform/process.h"
#include "src/platform/unicode.h"
#include "src/projects/asset_http.h"
#include "src/projects/fonts.h"
#include "src/projects/project.h"
#include "src/projects/projfs.h"
#include "src/review/engine.h"
#include "src/review/prep.h"
#include "src/review/rules.h"
#include "src/review/store.h"
#include "src/store/storage.h"
#include "src/store/sync.h"
#include "src/support/legal.h"
#include "src/support/telemetry_send.h"
#include "src/support/updater.h"

namespace lib {
namespace {

// 8 MiB, 8,388,608 bytes; the failure text in build_context_on_big_stack names the same size, so
// change both together.
constexpr std::size_t kConfigStack = 8 * 1024 * 1024;
// The page's development server, the one origin besides the page's own that asset answers name.
constexpr std::string_view kDevServerUrl = "http://localhost:1420/";

// _exit runs no static destructors or atexit handlers, so detached threads never see globals being
// torn down. It does not flush stdio either, hence the two flushes first.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void restore_waiting_jobs(App& app) {
  std::filesystem::path dir = platform::app_data_dir();
  std::error_code ec;
  // An error here is ignored; the steps below use the path all the same.
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path file = dir / "gen_waiting.json";
  // A folder or the like at the name would keep the journal from ever being written.
  (void)storage::set_aside_if_not_file(file, std::time(nullptr));
  // The records are read into memory before the journal path is set and restore runs, so they are
  // the ones the last run left on disk.
  std::vector<jobs::Waiting> records = jobs::journal_read(file);
  jobs::set_journal_path(file);
  jobs::restore(app.state<Jobs>(), records, text::now_ms(),
                [&app](const jobs::Waiting& w) { return agg::resume_waiting(app, w); });
}

// The page's own files under the bridge's origin.
std::optional<shell::PageFile> bridge_page(const App& app, const shell::Bridge& bridge,
                                           const std::string& target) {
  const AppContext& ctx = app.context();
  if (!ctx.frontend) return std::nullopt;
  const std::string origin = bridge.origin();
  shell::ServedFile f = shell::serve(*ctx.frontend, ctx, origin + target, origin);
  return shell::PageFile{std::move(f.content_type), std::move(f.body), std::move(f.headers),
                         f.status};
}

// The run and window handlers hold a reference to app, so it must live as long as the shell
// delivers events. The call handler passes no App; the modes call set_current_app before
// installing it.
void install_handlers(App& app, shell::Shell& sh) {
  sh.set_call_handler([](shell::CallRequest&& req) { handle_call(std::move(req)); });
  sh.set_run_event_handler([&app](shell::RunEvent& ev) { on_run_event(app, ev); });
  sh.set_window_event_handler([&app](const shell::WindowEvent& ev) { on_window_event(app, ev); });
}

void create_windows(App& app, shell::Shell& sh) {
  for (const auto& w : app.context().config.windows) {
    if (!w.create) continue;
    // The values are matched to the record's fields by position, so their order must follow
    // WindowRecord; swapped numbers such as width and height would still compile.
    shell::WindowRecord rec{w.label, w.title, w.url, w.width, w.height, w.min_width,
                            w.min_height, w.visible, w.focus, w.additional_browser_args.value_or("")};
    sh.create_window(rec);
  }
}

AppContext start_context() {
  AppContext ctx = build_context_on_big_stack();
  // Set before isolation::read is called in the next statement. A render switch that isolation
  // leaves unset counts as false.
  isolation::APP_IDENTIFIER.set(BUNDLE_IDENTIFIER);
  adjust_context(ctx, read_env_switches(&process_env), isolation::read().render.value_or(false));
  return ctx;
}

// Runs one command on a headless shell and prints one JSON line: {"ok":...} with exit code 0 or
// {"err":...} with 1. Unreadable or malformed input ends the process before the loop, and so
// before setup_app, has run.
[[noreturn]] void run_invoke(const Options& opt) {
  shell::HeadlessShell sh;
  App app(sh, start_context(), program_states());
  app.args = opt.args;
  set_current_app(&app);
  install_handlers(app, sh);

  shell::CallRequest req;
  req.name = *opt.invoke_name;
  // The body file wins over inline JSON and is sent as raw bytes, while inline JSON is parsed
  // first. With neither, the payload is an empty object.
  if (opt.body_file) {
    auto body = storage::read_if_readable(*opt.body_file);
    if (!body) {
      std::printf("{\"err\":%s}\n", jsonx::dump("cannot read " + *opt.body_file).c_str());
      end_process(1);
    }
    req.payload = shell::Payload(shell::Bytes(body->begin(), body->end()));
  } else if (opt.invoke_json) {
    auto v = shell::parse_body(*opt.invoke_json);
    if (!v) {
      const std::string text =
          v.error() == shell::NOT_JSON_TEXT ? "invalid JSON arguments" : v.error();
      std::printf("{\"err\":%s}\n", jsonx::dump(text).c_str());
      end_process(1);
    }
    req.payload = shell::Payload(std::move(*v));
  } else {
    req.payload = shell::Payload(json::object());
  }
  for (const auto& [k, v] : opt.headers) req.headers.add(k, v);
  req.responder = shell::Responder([&sh](shell::Reply r) {
    // A written reply already holds JSON text, so it is copied by length between the braces
    // without parsing: the text [1,2] prints as {"ok":[1,2]}.
    if (r.written) {
      std::fputs("{\"ok\":", stdout);
      std::fwrite(r.written->text.data(), 1, r.written->text.size(), stdout);
      std::fputs("}\n", stdout);
      std::fflush(stdout);
      sh.request_exit(0);
      return;
    }
    json line = json::object();
    line[r.ok ? "ok" : "err"] = std::move(r.value);
    std::printf("%s\n", jsonx::dump(line).c_str());
    std::fflush(stdout);
    sh.request_exit(r.ok ? 0 : 1);
  });
  // The shared pointer keeps the start callback copyable, as std::function demands, while the
  // request is moved and not copied. The callback can therefore serve only one run.
  auto call = std::make_shared<shell::CallRequest>(std::move(req));
  int code = sh.run([&app, call] {
    // Setup comes first so that the command finds the hooks and restored jobs in place.
    setup_app(app);
    handle_call(std::move(*call));
  });
  end_process(code);
}

// Serves the page through a local bridge instead of a window. The handlers and window records
// exist before the bridge starts, so its first request already meets a prepared App.
[[noreturn]] void run_headless(const Options& opt) {
  shell::HeadlessShell sh;
  sh.catch_signals(true);
  App app(sh, start_context(), program_states());
  app.args = opt.args;
  set_current_app(&app);
  install_handlers(app, sh);
  create_windows(app, sh);

  // The callback refers to the bridge it is being passed to, so it must not be called until the
  // constructor has finished.
  shell::Bridge bridge(sh, [&app, &bridge](const std::string& target) {
    return bridge_page(app, bridge, target);
  });
  bridge.serve_assets(assetproto::app_origins(APP_SCHEME, kDevServerUrl));
  int port = 0;
  // Unset or non-numeric text gives 0. The line printed below takes its origin from the started
  // bridge, not from this number.
  if (auto p = process_env("VORN_IPC_PORT")) port = std::atoi(p->c_str());
  if (!bridge.start(port)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    end_process(1);
  }
  app.add_local_origin(bridge.origin());
  // A page-given crash message may quote the token; reports never keep it.
  telemetry::add_secret(bridge.token());
  std::printf("vorn-ipc %s %s\n", bridge.origin().c_str(), bridge.token().c_str());
  // Output to a pipe is buffered in blocks; without the flush, a process waiting to read this line
  // could wait for the whole run.
  std::fflush(stdout);

  int code = sh.run([&app] { setup_app(app); });
  bridge.stop();
  end_process(code);
}

// Asks a running instance to take the launch before building anything costly. Only when that fails
// does it build the context, the shell, the App and the windows, in that order, because each needs
// the one before.
[[noreturn]] void run_desktop(const Options& opt, int argc, char** argv) {
  // A launch from a folder removed meanwhile has none; its relative names are then left as given.
  std::error_code cwd_error;
  std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
  SingleInstance instance(single_instance_socket());
  // The program name leads the list, the same shape setup_app builds for remember_opened. The
  // folder travels along so that relative names can be resolved against the sender's folder.
  std::vector<std::string> command_line{argc > 0 ? argv[0] : ""};
  command_line.insert(command_line.end(), opt.args.begin(), opt.args.end());
  if (instance.hand_over(command_line, cwd)) end_process(0);

  AppContext ctx = start_context();
  shell::GtkOptions gopt;
  gopt.scheme = std::string(APP_SCHEME);
  gopt.asset_origins = assetproto::app_origins(APP_SCHEME, kDevServerUrl);
  if (auto base = asset_http::start(gopt.asset_origins)) gopt.asset_media_base = *base;
  // The page's policy lets its media come from there.
  std::string media_origin;
  if (!gopt.asset_media_base.empty())
    media_origin = gopt.asset_media_base.substr(0, gopt.asset_media_base.find('/', 7));
  gopt.automation = std::find(opt.args.begin(), opt.args.end(), "--webdriver-automation") != opt.args.end();
  gopt.window_state_file = platform::config_home() / BUNDLE_IDENTIFIER / ".window-state.json";
  gopt.icon_rgba = ctx.default_window_icon;
  gopt.icon_width = ctx.icon_width;
  gopt.icon_height = ctx.icon_height;
  // The page callback is needed to make the shell, and the shell to make the App, so the callback
  // captures this pointer by reference. Until it is set below, requests get the 500 answer.
  App* app_ptr = nullptr;
  gopt.pages = [&app_ptr, media_origin](const std::string& uri) {
    shell::SchemeAnswer a{500, "text/plain", {}, "page files missing"};
    if (!app_ptr || !app_ptr->context().frontend) return a;
    const AppContext& c = app_ptr->context();
    shell::ServedFile f = shell::serve(*c.frontend, c, uri, APP_ORIGIN);
    for (auto& [k, v] : f.headers)
      if (k == "Content-Security-Policy" && !media_origin.empty())
        if (auto at = v.find("media-src"); at != std::string::npos)
          v.insert(at + 9, " " + media_origin);
    return shell::SchemeAnswer{f.status, std::move(f.content_type), std::move(f.headers), std::move(f.body)};
  };
  const platform::DesktopApi* desktop = platform::desktop_api();
  // The desktop module makes the shell, so the pointer carries that module's own destroy function
  // instead of a plain delete.
  std::unique_ptr<shell::GtkShell, void (*)(shell::GtkShell*)> owned(desktop->make_shell(&gopt),
                                                                   desktop->destroy_shell);
  shell::GtkShell& sh = *owned;
  // The context is moved only now, after the icon fields were copied from it; from here on it is
  // reached through app.
  App app(sh, std::move(ctx), program_states());
  app_ptr = &app;
  app.args = opt.args;
  set_current_app(&app);
  install_handlers(app, sh);
  sh.set_navigation_filter(&main_navigation_allowed);
  sh.set_external_opener([](const std::string& url) { platform::open_uri(url); });
  // The listener's callback only queues the work; the files themselves are opened on the main
  // thread. The inner lambda is mutable so that it can move the arguments on.
  instance.listen([&sh, &app](std::vector<std::string> args, std::filesystem::path from) {
    sh.run_on_main([&app, args = std::move(args), from = std::move(from)]() mutable {
      open_project_files(app, std::move(args), from);
    });
  });
  // The handlers and the navigation filter are already set, so a window's first events and page
  // load pass through them.
  create_windows(app, sh);
  int code = sh.run([&app] { setup_app(app); });
  end_process(code);
}

}  // namespace

// Copies every argument into out.args before reading the options, and leaves them there, so later
// scans for "--autostart" or project files see the full line. Unknown arguments are no error.
// Returns the error text, or nullopt on success.
std::optional<std::string> parse_options(int argc, char** argv, Options& out) {
  for (int i = 1; i < argc; ++i) out.args.emplace_back(argv[i]);
  for (std::size_t i = 0; i < out.args.size(); ++i) {
    const std::string& a = out.args[i];
    auto next = [&](const char* what) -> std::optional<std::string> {
      if (i + 1 >= out.args.size()) return std::nullopt;
      (void)what;
      // Advancing i consumes the value, so the loop does not read it as an option of its own.
      return out.args[++i];
    };
    if (a == "--headless") {
      out.headless = true;
    } else if (a == "--invoke") {
      auto n = next("name");
      if (!n) return "--invoke needs a command name";
      out.invoke_name = *n;
      // The JSON is optional: an argument that starts with "--" is left for the next round.
      // "--invoke foo --headless" therefore sets the name and the headless flag but no JSON.
      if (i + 1 < out.args.size() && out.args[i + 1].rfind("--", 0) != 0)
        out.invoke_json = out.args[++i];
    } else if (a == "--body-file") {
      auto f = next("file");
      if (!f) return "--body-file needs a file";
      out.body_file = *f;
    } else if (a == "--header") {
      auto h = next("header");
      if (!h) return "--header needs NAME:VALUE";
      auto colon = h->find(':');
      if (colon == std::string::npos) return "--header needs NAME:VALUE";
      // Splits at the first colon and trims nothing: "X-A:b:c" gives the name "X-A" and the value
      // "b:c".
      out.headers.emplace_back(h->substr(0, colon), h->substr(colon + 1));
    }
  }
  return std::nullopt;
}

AppContext program_context() {
  AppContext ctx = build_context();
  // The context holds only a pointer, so the embedded files must outlive it.
  ctx.frontend = &shell::FrontendFiles::embedded();
  return ctx;
}

// Builds the context on a thread with a larger stack and tells two failures apart: ran is false
// when the thread could not be made, ok is false when the build threw. The exception is caught
// inside because one that escapes a thread's function ends the program. Both failures exit with
// 101.
AppContext build_context_on_big_stack() {
  AppContext ctx;
  bool ok = false;
  const bool ran = threads::run_on_stack(kConfigStack, [&] {
    try {
      ctx = program_context();
      ok = true;
    } catch (...) {
      ok = false;
    }
  });
  if (!ran) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    end_process(101);
  }
  if (!ok) {
    std::fprintf(stderr, "the generated configuration failed during creation\n");
    end_process(101);
  }
  return ctx;
}

void note_job_error(std::string_view what, std::string_view detail) {
  // The error number is what can be looked at; the text itself never goes into the log.
  actionlog::note("app", "error", "jobs." + std::string(what), actionlog::errno_detail(detail),
                  false);
}

// Joins the review preparation to the FFmpeg renderer. The render hook passes on the kind,
// snapshot, duration and output, and lends two fb functions back as seams; it holds app by
// reference, so app must outlive the installed hooks.
fb::prep::Hooks prep_hooks(App& app) {
  fb::prep::Hooks hooks;
  hooks.render = [&app](const std::string& id, const fb::Prep& prep) {
    const ffmpeg::PrepSeams seams{&fb::rules::safe_file_name, &fb::prep::remap_paths};
    return ffmpeg::prep_render(app, id, {prep.kind, prep.snapshot, prep.dur, prep.out}, seams);
  };
  hooks.spawn = [] { fb::spawn(); };
  hooks.job_known = &ffmpeg::job_ratio;
  hooks.user_exports = [] { return ffmpeg::USER_EXPORTS.load() > 0; };
  return hooks;
}

// Runs once at the start of the shell's loop in all three modes. The order matters: hooks and
// sources are set before the parts that may use them start, and a failed tray ends the process
// with 1.
void setup_app(App& app) {
  if (auto err = tray::build(app)) {
    std::fprintf(stderr, "Failed to setup app: %s\n", err->c_str());
    end_process(1);
  }
  {
    // remember_opened skips its first element, and app.args lacks the program name. The empty
    // string fills that place; without it, a project file given as the first argument would be
    // lost.
    std::vector<std::string> command_line{""};
    command_line.insert(command_line.end(), app.args.begin(), app.args.end());
    project::remember_opened(command_line);
  }
  storage::allow_asset_access(app);
  // Uploads placed into a watched project folder are the program's own writes.
  upload::set_placed_hook(&projfs::note_own_write);
  net::set_key_source([]() -> std::optional<std::string> {
    auto key = keystore::account_key();
    // An empty key is turned into nullopt, so a missing account key is not sent on as a key.
    if (key.empty()) return std::nullopt;
    return key;
  });
  legal::load(app);
  agg::set_offer_check(&legal::require_offer);
  legal::set_consent_hook(&telemetry::consent_changed);
  legal::set_model_known([](const std::string& id) { return models::model_def(id) != nullptr; });
  updater::clean_old_trees();
  telemetry::install_panic_hook(app);
  // It starts the action log and sends the pending crash report before its loop.
  telemetry::start_thread(app);
  // Stored before the watch starts, so it cannot read an unset start time.
  hangwatch::APP_START.store(text::now_ms());
  hangwatch::start(app);
  // Set before the waiting jobs are restored, so errors met while restoring them can be noted too.
  jobs::set_error_note(note_job_error);
  restore_waiting_jobs(app);
  // The review exchange's engine folder is fixed for the run from the folders known at start;
  // its engine starts when the journal holds work, after its preparation can render.
  (void)fb::store::start_dirs();
  fb::prep::HOOKS.install(prep_hooks(app));
  fb::start_up(app);
  // The page's first font list then comes from the cache.
  fonts::warm_cache();
  try {
    std::thread(&secrets::purge_legacy_keys_on_start).detach();
  } catch (const std::system_error&) {
    // Without the thread the old keys stay until a later start.
  }
  try {
    // std::ref passes the state itself, not a copy. Nothing joins this thread, so the state must
    // last until the process ends; the modes leave through _exit without destroying the App.
    std::thread(&llama::watch_idle, std::ref(app.state<LlamaState>())).detach();
  } catch (const std::system_error&) {
    // Without the watcher an idle server runs until it is stopped or the program exits.
  }
  actionlog::set_gpu_probe([] {
    const llm::GpuInfo gpu = llm::gpu_info_sync();
    return actionlog::GpuInfo{gpu.name, gpu.vram_mb};
  });
  bool autostart = false;
  for (const auto& a : app.args)
    if (a == "--autostart") autostart = true;
  app.autostart = autostart;
  if (autostart) {
    app.shell().set_window_visible("main", false);
    // The flag is cleared by hand along with hiding the window; later focus events overwrite it
    // through on_window_event.
    hangwatch::FOCUSED.store(false);
  }
  telemetry::set_stage("в работе");
}

void on_run_event(App& app, shell::RunEvent& event) {
  using K = shell::RunEvent::Kind;
  switch (event.kind) {
    case K::Exit:
      telemetry::set_stage("при выходе");
      if (!CLEANUP_DONE.exchange(true)) exit_cleanup(app);
      return;
    case K::ExitRequested:
      // The first request without a code is held and the page is told instead. A second one, or
      // any request with a code, goes on to the cleanup; a request with a code does not use up the
      // prompt.
      if (!event.code && !EXIT_PROMPTED.exchange(true)) {
        event.hold = true;
        app.shell().emit("tray-exit-requested", nullptr);
        return;
      }
      telemetry::set_stage("при выходе");
      // exchange returns the old value, so the cleanup runs once even when an Exit event follows
      // this request.
      if (!CLEANUP_DONE.exchange(true)) exit_cleanup(app);
      return;
    case K::OpenedFiles:
      return;
  }
}

void on_window_event(App&, const shell::WindowEvent& event) {
  // The window-state file is written by the face itself on close and exit.
  if (event.kind == shell::WindowEvent::Kind::Focus) hangwatch::FOCUSED.store(event.focused);
}

// Raises the exit flag first, so that code checking it sees the exit before anything is stopped.
// States that were never created are skipped. The temporary folder goes last, after the processes
// that might still write there have been stopped.
void exit_cleanup(App& app) {
  EXITING.store(true);
  syncs::device_lock_release(app);
  // The local model server goes with its whole group, under its state's lock.
  if (LlamaState* llama = app.states().find<LlamaState>()) {
    std::lock_guard lock(llama->mu);
    llama::kill_child(*llama);
  }
  // Every FFmpeg job sees its flag within a tick, kills its process group and leaves the map.
  if (FfmpegState* ff = app.states().find<FfmpegState>())
    ffmpeg::stop_all_jobs(*ff, std::chrono::seconds(3));
  // Short runs (probes, listings, tests), the image engine's runs and whatever a job left behind.
  platform::kill_all_children();
  ffmpeg::remove_temp_dir();
}

void run(int argc, char** argv) {
  // Before any thread: a client that closes an answer early must not end the program.
  platform::ignore_broken_pipes();
  text::set_unicode_database(&platform::unicode_database);
  Options opt;
  // Bad options exit with 2 before the runtime and its threads are started.
  if (auto err = parse_options(argc, argv, opt)) {
    std::fprintf(stderr, "%s\n", err->c_str());
    end_process(2);
  }
  net::test_net();  // read once, here, so a refused setting is told at start
  rt::start();
  // A command to invoke wins over "--headless". The mode functions do not return, so no else is
  // needed.
  if (opt.invoke_name) run_invoke(opt);
  const platform::DesktopApi* desktop = opt.headless ? nullptr : platform::desktop_api();
  // Without a desktop module or a usable display the program falls back to the headless bridge.
  // The check may alter argc and argv, but opt already holds its own copies of the arguments.
  if (!desktop || !desktop->display_available(&argc, &argv)) run_headless(opt);
  run_desktop(opt, argc, argv);
}

}  // namespace lib
