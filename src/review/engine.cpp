/*
 * Sets up the engine environment, starts or wakes the engine thread and builds the contexts that
 * work runs in. start_up fills ENV, sweeps tmp and calls spawn when the journal holds work; a
 * later spawn either starts a detached thread in run_loop or leaves a permit in Wake. client and
 * ctx_of load the preferences on each call, so switching off takes effect from the next one.
 * Events pass from a context's sink through emit_event to the pages.
 */
#include "src/review/engine.h"

#include <pthread.h>

#include <utility>

#include "src/core/text.h"
#include "src/core/threads.h"
#include "src/diag/actionlog.h"
#include "src/review/journal.h"
#include "src/review/loop.h"
#include "src/review/prefs.h"
#include "src/review/prep.h"

namespace fb {

namespace fs = std::filesystem;

namespace engine {

std::unique_lock<std::mutex> lock() {
  static std::mutex engine;
  return std::unique_lock<std::mutex>(engine);
}

std::int64_t now() {
  return static_cast<std::int64_t>(text::now_ms() / 1000);
}

}  // namespace engine

void Wake::signal() {
  {
    std::lock_guard hold(mu_);
    // The permit is set under the mutex, so a waiter that has just found it false cannot miss the
    // notify before it sleeps.
    permit_ = true;
  }
  cv_.notify_one();
}

bool Wake::take() {
  std::lock_guard hold(mu_);
  return std::exchange(permit_, false);
}

bool Wake::wait_for(std::chrono::nanoseconds delay) {
  std::unique_lock hold(mu_);
  // The predicate is tested before sleeping and after each wake-up, so a kept permit returns at
  // once and a spurious wake-up goes on waiting.
  if (!cv_.wait_for(hold, delay, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

bool EnvSlot::install(std::unique_ptr<EngineEnv> env) {
  EngineEnv* none = nullptr;
  // env keeps ownership until the exchange succeeds; when the slot is filled already, the
  // unique_ptr frees the newcomer on return.
  if (!env_.compare_exchange_strong(none, env.get(), std::memory_order_acq_rel)) return false;
  // The slot keeps it for the whole run.
  (void)env.release();
  return true;
}

namespace {

// The engine thread's stack: server calls through libcurl and the store's JSON, no deep work.
constexpr std::size_t ENGINE_STACK = std::size_t{4} << 20;

std::mutex HOLD_MU;
std::function<void()> END_HOLD;

FbError refusal(std::string code) {
  FbError e;
  e.code = std::move(code);
  return e;
}

Prefs prefs_of(const fs::path& root) {
  return store::load_prefs_in(FbDirs{root, store::default_files(root)});
}

}  // namespace

FbError env_missing() {
  return refusal("net:other");
}

FbError switched_off() {
  return refusal("fb_off");
}

void spawn() {
  if (EngineEnv* env = ENV.get()) spawn(*env);
}

void spawn(EngineEnv& env) {
  // The exchange lets just one of several concurrent callers see false and start a thread; the
  // others leave a permit for the running one.
  if (env.running.exchange(true)) {
    env.wake.signal();
    return;
  }
  actionlog::note("review", "net", "fb.engine.start");
  const bool started = threads::start_detached(ENGINE_STACK, [&env] {
    ::pthread_setname_np(::pthread_self(), "vorn-fb-engine");
    run_loop(env);
  });
  // Without a thread the work waits for the next start.
  if (!started) env.running.store(false);
}

std::expected<Api, FbError> client() {
  if (EngineEnv* env = ENV.get())
    if (prefs_of(env->dir).off_at) return std::unexpected(switched_off());
  return Api::from_env();
}

std::expected<FbCtx, FbError> ctx_of(EngineEnv& env) {
  const Prefs prefs = prefs_of(env.dir);
  if (prefs.off_at) return std::unexpected(switched_off());
  auto api = Api::from_env();
  if (!api) return std::unexpected(std::move(api.error()));
  auto sink = std::make_shared<const std::function<void(std::string_view, json)>>(
      [pages = env.pages](std::string_view kind, json payload) {
        emit_event(pages, kind, std::move(payload));
      });
  return FbCtx{FbDirs::with(env.dir, prefs), std::move(*api), std::move(sink)};
}

void emit_event(const PageSend& pages, std::string_view kind, json payload) {
  if (payload.is_object()) payload["type"] = std::string(kind);
  if (!pages) return;
  try {
    pages("fb-event", payload);
  } catch (...) {
    // A failed send is dropped; the sender goes on.
  }
}

void start_up(lib::App& app) {
  auto made = std::make_unique<EngineEnv>();
  made->pages = [&app](std::string_view name, const json& payload) {
    app.shell().emit(name, payload);
  };
  made->dir = store::engine_dir();
  EngineEnv* env = made.get();
  // A second start-up ends here: its environment is already freed, so the raw pointer must not be
  // used on this path.
  if (!ENV.install(std::move(made))) return;
  // A folder move that prefs.json records comes here too, before the engine.
  const FbDirs dirs{env->dir, store::default_files(env->dir)};
  Journal journal;
  {
    auto hold = engine::lock();
    journal = store::load_journal_in(dirs);
  }
  // Before the engine, so no job is staging while the sweep looks.
  (void)prep::sweep_tmp(dirs, journal, engine::now());
  const bool work = !journal.ups.empty() || !journal.dls.empty() || !journal.msgs.empty();
  if (!work) return;
  actionlog::note("review", "net", "fb.resume");
  spawn(*env);
}

void set_end_hold_for_test(std::function<void()> hold) {
  std::lock_guard guard(HOLD_MU);
  END_HOLD = std::move(hold);
}

void end_hold() {
  std::function<void()> hold;
  {
    std::lock_guard guard(HOLD_MU);
    // The hook is copied out and called after the mutex is released, so a hook that blocks does
    // not hold up set_end_hold_for_test.
    hold = END_HOLD;
  }
  if (hold) hold();
}

}  // namespace fb
