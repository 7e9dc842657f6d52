/*
 * Starts the program from its command line and keeps it going until an exit code ends the process.
 * run parses the options, starts the runtime, then enters run_invoke, which makes one command call
 * and prints its reply, or run_headless, which serves calls through a local bridge. Both build the
 * context, publish the App as the current one and install the handlers before entering the shell
 * loop, whose start callback calls setup_app. Neither returns: they leave through end_process.
 */
#include "src/lib/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "shell/bridge.h"
#include "shell/headless.h"
#include "shell/runtime.h"
#include "src/hangwatch.h"
#include "src/jobs.h"
#include "src/lib/dispatch.h"
#include "src/lib/json_strict.h"
#include "src/lib/text.h"
#include "src/platform/paths.h"

namespace lib {
namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;
constexpr std::uint64_t kWaitingExpiryMs = 7'200'000;

// _exit skips static destructors, atexit handlers and the flushing of stdio, so both streams are
// flushed by hand first. Locals of the callers are not destroyed either.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

// Reads the journal before the registry is told its path, then registers records in two passes:
// first those that are too old, then those still waiting. A record aged exactly 7,200,000 ms (two
// hours) counts as expired, one aged 7,199,999 ms is restored.
void restore_waiting_jobs(App& app) {
  std::filesystem::path dir = platform::app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path file = dir / "gen_waiting.json";
  std::vector<jobs::Waiting> records = jobs::journal_read(file);
  jobs::set_journal_path(file);
  const std::uint64_t now = text::now_ms();
  Jobs& registry = app.state<Jobs>();
  for (const auto& w : records) {
    // The subtraction is unsigned, so a start time ahead of the clock would wrap to a huge age and
    // expire the job at once; it counts as age 0 instead.
    std::uint64_t age = w.started_ms > now ? 0 : now - w.started_ms;
    if (age >= kWaitingExpiryMs) registry.put_expired(w.key, w.job, w.started_ms);
  }
  for (const auto& w : records) {
    std::uint64_t age = w.started_ms > now ? 0 : now - w.started_ms;
    if (age >= kWaitingExpiryMs) continue;
    // FIXME: hand the request to the cloud generation client to be sent again once it exists.
    registry.start_restored(w.key, w.job, w.started_ms);
  }
}

// The bridge's stand-in page until the page's own files are embedded.
std::optional<shell::PageFile> placeholder_page(const std::string& path) {
  if (path != "/" && path != "/index.html") return std::nullopt;
  return shell::PageFile{"text/html; charset=utf-8",
                         "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
                         "<title>Vorn Rozirari</title></head><body></body></html>",
                         {}};
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void install_handlers(App& app, shell::Shell& sh) {
  sh.set_call_handler([](shell::CallRequest&& req) { handle_call(std::move(req)); });
  // The handler keeps a reference, so app must stay alive for as long as the shell delivers
  // events.
  sh.set_run_event_handler([&app](shell::RunEvent& ev) { on_run_event(app, ev); });
}

AppContext start_context() {
  AppContext ctx = build_context_on_big_stack();
  // FIXME: the engine preferences' "render" field joins here once engine.json is read.
  adjust_context(ctx, read_env_switches(&process_env), false);
  return ctx;
}

[[noreturn]] void run_invoke(const Options& opt) {
  shell::HeadlessShell sh;
  App app(sh, start_context());
  app.args = opt.args;
  set_current_app(&app);
  install_handlers(app, sh);

  shell::CallRequest req;
  req.name = *opt.invoke_name;
  // A body file wins over inline JSON and is passed on as raw bytes, unparsed. With neither, the
  // command gets an empty JSON object.
  if (opt.body_file) {
    auto body = read_file(*opt.body_file);
    if (!body) {
      std::printf("{\"err\":%s}\n", jsonx::dump("cannot read " + *opt.body_file).c_str());
      end_process(1);
    }
    req.payload = shell::Payload(shell::Bytes(body->begin(), body->end()));
  } else if (opt.invoke_json) {
    // With the last argument false, bad JSON comes back as a discarded value instead of an
    // exception.
    auto v = json::parse(*opt.invoke_json, nullptr, false);
    if (v.is_discarded()) {
      std::printf("{\"err\":%s}\n", jsonx::dump("invalid JSON arguments").c_str());
      end_process(1);
    }
    req.payload = shell::Payload(std::move(v));
  } else {
    req.payload = shell::Payload(json::object());
  }
  for (const auto& [k, v] : opt.headers) req.headers.add(k, v);
  // Prints the reply as a single JSON line keyed "ok" or "err" and asks the loop to stop. The code
  // given here, 0 or 1, is what run returns below and the process ends with.
  req.responder = shell::Responder([&sh](shell::Reply r) {
    json line = json::object();
    line[r.ok ? "ok" : "err"] = std::move(r.value);
    std::printf("%s\n", jsonx::dump(line).c_str());
    std::fflush(stdout);
    sh.request_exit(r.ok ? 0 : 1);
  });
  auto call = std::make_shared<shell::CallRequest>(std::move(req));
  int code = sh.run([&app, call] {
    // Set-up comes before the call, so the command finds the restored jobs already in the
    // registry.
    setup_app(app);
    handle_call(std::move(*call));
  });
  end_process(code);
}

[[noreturn]] void run_headless(const Options& opt) {
  shell::HeadlessShell sh;
  sh.catch_signals(true);
  App app(sh, start_context());
  app.args = opt.args;
  set_current_app(&app);
  install_handlers(app, sh);
  for (const auto& w : app.context().config.windows) {
    if (!w.create) continue;
    shell::WindowRecord rec{w.label, w.title, w.url, w.width, w.height, w.min_width,
                            w.min_height, w.visible, w.focus, w.additional_browser_args.value_or("")};
    sh.create_window(rec);
  }

  shell::Bridge bridge(sh, &placeholder_page);
  int port = 0;
  // atoi gives 0 for text that is not a number, the same value as when the variable is not set.
  if (auto p = process_env("VORN_IPC_PORT")) port = std::atoi(p->c_str());
  if (!bridge.start(port)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    end_process(1);
  }
  // The origin is read after the bridge has started, and must be registered before calls arrive,
  // or handle_call refuses them.
  app.add_local_origin(bridge.origin());
  std::printf("vorn-ipc %s %s\n", bridge.origin().c_str(), bridge.token().c_str());
  // Output to a pipe is buffered in blocks, so without the flush a parent process waiting for this
  // line might not see it while the loop runs.
  std::fflush(stdout);

  int code = sh.run([&app] { setup_app(app); });
  bridge.stop();
  end_process(code);
}

}  // namespace

// Returns an error text, or nothing when parsing went well. Arguments it does not know are no
// error: they stay in out.args, where setup_app later looks for --autostart.
std::optional<std::string> parse_options(int argc, char** argv, Options& out) {
  for (int i = 1; i < argc; ++i) out.args.emplace_back(argv[i]);
  for (std::size_t i = 0; i < out.args.size(); ++i) {
    const std::string& a = out.args[i];
    auto next = [&](const char* what) -> std::optional<std::string> {
      if (i + 1 >= out.args.size()) return std::nullopt;
      (void)what;
      return out.args[++i];
    };
    if (a == "--headless") {
      out.headless = true;
    } else if (a == "--invoke") {
      auto n = next("name");
      if (!n) return "--invoke needs a command name";
      out.invoke_name = *n;
      // The JSON is optional, so the next argument is taken only if it does not begin with "--".
      // In "--invoke ping --headless" the command has no JSON and --headless is still read as a
      // switch.
      if (i + 1 < out.args.size() && out.args[i + 1].rfind("--", 0) != 0)
        out.invoke_json = out.args[++i];
    } else if (a == "--body-file") {
      auto f = next("file");
      if (!f) return "--body-file needs a file";
      out.body_file = *f;
    } else if (a == "--header") {
      auto h = next("header");
      if (!h) return "--header needs NAME:VALUE";
      // Splits at the first colon and trims nothing: "X-Time:12:30" gives the name "X-Time" and
      // the value "12:30".
      auto colon = h->find(':');
      if (colon == std::string::npos) return "--header needs NAME:VALUE";
      out.headers.emplace_back(h->substr(0, colon), h->substr(colon + 1));
    }
  }
  return std::nullopt;
}

// Runs build_context on a thread with an 8 MiB stack and waits for it. job can live on this stack
// because the join comes before any use of the result and before the return.
AppContext build_context_on_big_stack() {
  struct Job {
    AppContext ctx;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    // An exception leaving a thread's start function would terminate the program, so failure is
    // carried back in ok.
    try {
      j->ctx = build_context();
      j->ok = true;
    } catch (...) {
      j->ok = false;
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    end_process(101);
  }
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fprintf(stderr, "the generated configuration failed during creation\n");
    end_process(101);
  }
  return std::move(job.ctx);
}

void setup_app(App& app) {
  // -- action log start and panic hook --
  hangwatch::APP_START.store(text::now_ms());
  // -- hang watchdog start --
  restore_waiting_jobs(app);
  bool autostart = false;
  for (const auto& a : app.args)
    if (a == "--autostart") autostart = true;
  app.autostart = autostart;
  if (autostart) {
    app.shell().set_window_visible("main", false);
    hangwatch::FOCUSED.store(false);
  }
  // -- stage "в работе" --
}

// An exit request without a code is held the first time and the page is told; a second one, or one
// with a code, goes on to the cleanup. The Exit event that follows finds CLEANUP_DONE already set,
// so the cleanup runs once whichever event comes first.
void on_run_event(App& app, shell::RunEvent& event) {
  using K = shell::RunEvent::Kind;
  switch (event.kind) {
    case K::Exit:
      if (!CLEANUP_DONE.exchange(true)) exit_cleanup(app);
      return;
    case K::ExitRequested:
      if (!event.code && !EXIT_PROMPTED.exchange(true)) {
        event.hold = true;
        app.shell().emit("tray-exit-requested", nullptr);
        return;
      }
      if (!CLEANUP_DONE.exchange(true)) exit_cleanup(app);
      return;
    case K::OpenedFiles:
      return;
  }
}

void exit_cleanup(App&) {
  EXITING.store(true);
  // FIXME: device lock, language-model server, FFmpeg jobs and engine children join here with
  // their subsystems.
}

void run(int argc, char** argv) {
  Options opt;
  // Bad options end the process with code 2 before the runtime has been started.
  if (auto err = parse_options(argc, argv, opt)) {
    std::fprintf(stderr, "%s\n", err->c_str());
    end_process(2);
  }
  rt::start();
  if (opt.invoke_name) run_invoke(opt);
  // FIXME: the desktop window face; until it lands every start is headless.
  run_headless(opt);
}

}  // namespace lib
