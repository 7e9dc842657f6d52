#pragma once
// The review exchange's engine environment: the one lock that every read-change-write of an
// engine file holds from its load to its save, the process-wide slot the start-up fills, the
// start and wake-up of the engine thread, the working context of a pass or a command and the
// event sink that tells every page what happened.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/core/app.h"
#include "src/net/fbcall.h"
#include "src/review/store.h"

namespace fb {

using api::FbError;

namespace engine {

// Takes the process-wide engine lock; the guard releases it. Not taken twice on one thread:
// the store's own operations that take it (mark_no_space) are called without it.
[[nodiscard]] std::unique_lock<std::mutex> lock();

// Seconds since 1970-01-01 UTC on the wall clock, 0 before it.
std::int64_t now();

}  // namespace engine

// A one-permit wake-up: a signal given while nobody waits is kept and ends the next wait at
// once; further signals before that add nothing.
class Wake {
 public:
  void signal();
  // Takes the kept permit, if there is one, without waiting.
  bool take();
  // Waits until a permit comes (true, the permit taken) or the time is over (false).
  bool wait_for(std::chrono::nanoseconds delay);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// Sends one named event with its payload to every page; a failed send is dropped.
using PageSend = std::function<void(std::string_view name, const json& payload)>;

// The engine environment, one per process, in the slot ENV.
struct EngineEnv {
  PageSend pages;             // the shell's events, to every page
  std::filesystem::path dir;  // the engine folder
  Wake wake;
  std::atomic<bool> active{false};   // activated in this run
  std::atomic<bool> running{false};  // an engine thread exists
};

// The slot the start-up fills once; never replaced or emptied.
class EnvSlot {
 public:
  EngineEnv* get() const { return env_.load(std::memory_order_acquire); }
  // Takes env when the slot is still empty; false (env dropped) when it is filled already.
  bool install(std::unique_ptr<EngineEnv> env);

 private:
  std::atomic<EngineEnv*> env_{nullptr};
};
inline EnvSlot ENV;

// The event sink of a context: kind and payload, "type" put in by the sink itself. It owns its
// way to the pages, so it stays usable after the context that carried it is gone.
using Sink = std::shared_ptr<const std::function<void(std::string_view kind, json payload)>>;

// The working context of one engine pass or one command.
struct FbCtx {
  FbDirs dirs;
  Api api;
  Sink emit;

  void event(std::string_view kind, json payload) const { (*emit)(kind, std::move(payload)); }
};

// Starts the engine thread, or wakes it when one runs; nothing before ENV is filled.
void spawn();
void spawn(EngineEnv& env);
// The server client for a command that needs no sink: "fb_off" while the exchange is switched
// off (checked only once ENV is filled), else Api::from_env.
std::expected<Api, FbError> client();
// The full context: the folders of this moment, the client ("fb_off" first, then the key's
// error) and a sink bound to the environment's pages.
std::expected<FbCtx, FbError> ctx_of(EngineEnv& env);
// The sink's body: "type" set to the kind in an object payload (replacing one there), then
// "fb-event" to every page.
void emit_event(const PageSend& pages, std::string_view kind, json payload);

// The refusal of a call made before ENV is filled, and of the switched-off exchange.
FbError env_missing();
FbError switched_off();

// The start-up's part: fills ENV for the engine folder kept from start-up with the pages of
// app, reads the journal and, when it holds a job, notes "fb.resume" and starts the engine.
void start_up(lib::App& app);

// Tests: called on the engine thread once it has decided to end, before it clears `running`.
void set_end_hold_for_test(std::function<void()> hold);
void end_hold();

}  // namespace fb
