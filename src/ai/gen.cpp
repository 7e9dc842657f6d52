#include "src/ai/gen.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "src/ai/tools.h"
#include "src/core/app.h"
#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/json_write.h"
#include "src/core/text.h"
#include "src/net/netlog.h"

namespace gen {
namespace {

using Refusal = std::unexpected<std::string>;
using namespace std::chrono_literals;

constexpr std::string_view UNKNOWN_KIND = "неизвестный род провайдера: {}";
constexpr std::string_view UNKNOWN_MODEL = "неизвестная модель: {}";
constexpr std::string_view INCOMPLETE =
    "«{}» установлена не целиком: файл «{}» отсутствует или неполон. Настройки → ИИ → Модели";
constexpr std::string_view NO_ENGINE =
    "локальный счёт требует движка stable-diffusion.cpp — он не установлен. Настройки → ИИ → "
    "Модели → «Движок stable-diffusion.cpp» → Установить.";
constexpr std::string_view NO_WEIGHT = "«{}»: в реестре не объявлен вес в {}";
constexpr std::string_view NO_WORK_DIR = "не создать рабочую папку: {}";
constexpr std::string_view NO_PICTURE =
    "{}Движок не создал картинку. Последнее, что он сказал:\n{}";
constexpr std::string_view UNREADABLE =
    "движок создал картинку, но её не прочесть. Последнее, что он сказал:\n{}";
constexpr std::string_view NO_START = "не запустить движок: {}";
constexpr std::string_view NO_RUN = "прогон не запустился: {}";
constexpr std::string_view LOGGED = "генерация уложена: ключ {} → {}, {} Б";

constexpr std::string_view FAILURE_WORDS[] = {"device lost", "generate failed", "sampling failed",
                                              "outofdevicememory"};
constexpr auto REAP_LIMIT = 1500ms;
constexpr auto REAP_PAUSE = 60ms;
// A piece longer than this (output with no line end at all) keeps only its start.
constexpr std::size_t PIECE_CAP = 64 << 10;

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void pause(std::chrono::milliseconds d, ReadersDone& done) override { done.wait_for(d); }
};

std::atomic<Clock*> g_clock{nullptr};

Clock& current_clock() {
  Clock* c = g_clock.load();
  return c ? *c : system_clock();
}

// The float as its shortest text reads, so 1/3 goes out as 0.33333334 rather than the double's
// longer digits.
json ratio_json(float r) {
  if (!std::isfinite(r)) return nullptr;
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, r).ptr;
  double d = r;
  std::from_chars(buf, end, d);
  return d;
}

// A decimal number within 32 bits: digits after at most one "+".
std::optional<std::uint32_t> count_of(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The words of a text cut at Unicode white space.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const auto step = text::decode_utf8_at(s, i);
    const bool space = text::is_unicode_space(step.c);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += step.len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

void read_piece(std::string_view raw, OutputLog& log, Activity& activity, lib::App& app,
                Clock& clock) {
  const std::string valid = text::to_valid_utf8(raw);
  const std::string_view line = text::trim_unicode_end(valid);
  if (line.empty()) return;
  activity.set(clock.now());
  if (const auto s = parse_progress_line(line)) {
    emit_progress(app, {s->phase, static_cast<float>(s->step) / static_cast<float>(s->steps),
                        s->step, s->steps, std::nullopt});
  } else if (const std::string_view whole = text::trim_unicode(line);
             whole.find('|') == std::string_view::npos) {
    const std::size_t at = whole.rfind(" - ");
    const std::string_view said =
        text::trim_unicode(at == std::string_view::npos ? whole : whole.substr(at + 3));
    if (said.size() >= 8 && said.size() <= 120)
      emit_progress(app, {"note", -1, 0, 0, std::string(said)});
  }
  log.push(std::string(line));
}

}  // namespace

json to_json(const GenOut& o) {
  json out = json::object();
  out["image"] = o.image;
  out["images"] = o.images;
  out["width"] = o.width;
  out["height"] = o.height;
  out["provider"] = o.provider;
  return out;
}

json to_json(const GenProgress& p) {
  json out = json::object();
  out["phase"] = p.phase;
  out["ratio"] = ratio_json(p.ratio);
  out["step"] = p.step;
  out["steps"] = p.steps;
  out["note"] = p.note ? json(*p.note) : json(nullptr);
  return out;
}

void emit_progress(lib::App& app, const GenProgress& progress) {
  app.shell().emit(PROGRESS_EVENT, to_json(progress));
}

// ---- Set-up -------------------------------------------------------------------------------

std::expected<Local, std::string> check_local(const GenReq& req, const models::Catalogue& cat) {
  if (req.kind != "local") return Refusal(text::fill(UNKNOWN_KIND, {req.kind}));
  const models::ModelDef* def = models::model_def_in(cat, req.model_id);
  if (!def) return Refusal(text::fill(UNKNOWN_MODEL, {req.model_id}));
  const auto files = models::files_dir();
  if (!files) return Refusal(files.error());
  Local local{def, models::model_dir_in(*files, req.model_id)};
  for (const models::Asset& a : models::assets_of(*def, cat.runtime))
    if (!models::asset_ok(local.model_dir, a))
      return Refusal(text::fill(INCOMPLETE, {def->label, a.path}));
  return local;
}

std::expected<GenOut, std::string> generate_local(lib::App& app, GenReq req,
                                                  const rt::CancelToken& stop) {
  auto local = check_local(req, models::catalogue());
  if (!local) return Refusal(std::move(local.error()));
  return run_ladder(app, local->model_dir, std::move(req), *local->def, stop);
}

std::optional<std::string> asset_rel(const models::ModelDef& def, std::string_view folder) {
  const std::string prefix = std::string(folder) + "/";
  for (const models::Asset& a : def.assets)
    if (a.path.starts_with(prefix) && a.path.find('/', prefix.size()) == std::string::npos)
      return a.path;
  return std::nullopt;
}

std::vector<std::string> base_args(const GenReq& req, const models::ModelDef& def,
                                   const std::string& out_rel) {
  const auto at_least_64 = [](std::uint32_t v) { return std::to_string(std::max(v, 64u)); };
  std::vector<std::string> args = {"--diffusion-model",
                                   asset_rel(def, "diffusion_models").value_or(""),
                                   "--vae",
                                   asset_rel(def, "vae").value_or(""),
                                   "--llm",
                                   asset_rel(def, "text_encoders").value_or(""),
                                   "-p",
                                   req.prompt,
                                   "-W",
                                   at_least_64(req.width),
                                   "-H",
                                   at_least_64(req.height),
                                   "-o",
                                   out_rel,
                                   "--diffusion-fa",
                                   "-v"};
  if (auto vision = asset_rel(def, "llm_vision")) {
    args.push_back("--llm_vision");
    args.push_back(std::move(*vision));
  }
  if (req.steps != 0) {
    args.push_back("--steps");
    args.push_back(std::to_string(req.steps));
  }
  args.push_back("-s");
  args.push_back(std::to_string(req.seed));
  if (req.guidance > 0) {
    // Written without the locale: a desktop in Russian would put a comma there.
    char buf[64];
    const auto end =
        std::to_chars(buf, buf + sizeof buf, req.guidance, std::chars_format::fixed, 2).ptr;
    args.push_back("--cfg-scale");
    args.push_back(std::string(buf, end));
  }
  return args;
}

std::expected<GenOut, std::string> run_ladder(lib::App& app, const fs::path& model_dir, GenReq req,
                                              const models::ModelDef& def,
                                              const rt::CancelToken& stop) {
  auto exe = tools::checked_tool_exe(app, "sd");
  if (!exe) return Refusal(std::move(exe.error()));
  if (!*exe) return Refusal(std::string(NO_ENGINE));
  for (std::string_view folder : {"diffusion_models", "vae", "text_encoders"})
    if (!asset_rel(def, folder)) return Refusal(text::fill(NO_WEIGHT, {def.label, folder}));
  if (int err = storage::create_dir_all(model_dir / "_run"))
    return Refusal(text::fill(NO_WORK_DIR, {storage::os_error(err)}));
  const std::string out_rel = "_run/out-" + std::to_string(text::now_ms()) + ".png";
  // FIXME: input pictures, the lower-memory settings and several pictures per request.
  auto said = run_sd(**exe, model_dir, base_args(req, def, out_rel), stop, app);
  if (!said) return Refusal(std::move(said.error()));
  const fs::path out = model_dir / out_rel;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(out, ec))) return Refusal(text::fill(NO_PICTURE, {"", *said}));
  auto bytes = storage::read_bytes(out);
  fs::remove(out, ec);
  if (!bytes) return Refusal(text::fill(UNREADABLE, {*said}));
  GenOut result;
  result.images.push_back(text::base64_encode(*bytes));
  result.image = result.images.front();
  result.width = req.width;
  result.height = req.height;
  result.provider = std::move(req.provider);
  return result;
}

// ---- The engine process -----------------------------------------------------------------

void ReadersDone::reader_ended() {
  {
    std::lock_guard lock(mu_);
    ++ended_;
  }
  cv_.notify_all();
}

bool ReadersDone::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Only the first pause after the end is cut short: an engine that closed its outputs and runs
  // on is then looked at once a pass, as before.
  const bool woke = cv_.wait_for(lock, d, [this] { return ended_ >= 2 && !told_; });
  if (woke) told_ = true;
  return woke;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

void set_clock(Clock* clock) {
  g_clock.store(clock);
}

void OutputLog::push(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  if (lines_.size() >= LIMIT) lines_.erase(lines_.begin(), lines_.begin() + DROP);
}

bool OutputLog::has_failure_word() {
  std::lock_guard lock(mu_);
  for (const std::string& line : lines_) {
    const std::string low = text::ascii_lower(line);
    for (std::string_view word : FAILURE_WORDS)
      if (low.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string OutputLog::last_words() {
  std::lock_guard lock(mu_);
  std::string out;
  const std::size_t from = lines_.size() > LAST_WORDS ? lines_.size() - LAST_WORDS : 0;
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (i > from) out += '\n';
    out += lines_[i];
  }
  return out;
}

std::vector<std::string> OutputLog::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void Activity::set(llama::Clock::time_point t) {
  std::lock_guard lock(mu_);
  t_ = t;
}

llama::Clock::time_point Activity::get() {
  std::lock_guard lock(mu_);
  return t_;
}

std::optional<Step> parse_progress_line(std::string_view line) {
  Step s;
  if (line.find("s/it") != std::string_view::npos || line.find("it/s") != std::string_view::npos)
    s.phase = "sample";
  else if (line.find("B/s") != std::string_view::npos)
    s.phase = "load";
  else
    return std::nullopt;
  const std::string_view head = line.substr(0, line.find('-'));
  std::optional<std::string_view> word;
  for (std::string_view w : words_of(head))
    if (w.find('/') != std::string_view::npos) word = w;
  if (!word) return std::nullopt;
  const std::size_t slash = word->find('/');
  const auto done = count_of(text::trim_unicode(word->substr(0, slash)));
  const auto total = count_of(text::trim_unicode(word->substr(slash + 1)));
  if (!done || !total || *total == 0) return std::nullopt;
  s.steps = *total;
  s.step = std::min(*done, *total);
  return s;
}

void pump(int fd, OutputLog& log, Activity& activity, lib::App& app, Clock& clock) {
  char buf[8192];
  std::string pending;
  bool over = false;
  // Cut at every line end as the bytes come: a bar that redraws itself with carriage returns
  // reports each redraw at once, not when its line finally ends.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t cut = chunk.find_first_of("\r\n");
      const std::string_view part = chunk.substr(0, cut);
      if (!over) {
        const std::size_t room = PIECE_CAP - std::min(PIECE_CAP, pending.size());
        pending.append(part.substr(0, room));
        over = part.size() > room;
      }
      if (cut == std::string_view::npos) break;
      read_piece(pending, log, activity, app, clock);
      pending.clear();
      over = false;
      chunk.remove_prefix(cut + 1);
    }
  }
  if (!pending.empty()) read_piece(pending, log, activity, app, clock);
  ::close(fd);
}

void kill_engine(platform::Child& child, Clock& clock) {
  child.kill_group();
  const auto deadline = clock.now() + REAP_LIMIT;
  for (;;) {
    platform::Exit exit;
    int err = 0;
    if (child.try_wait(exit, err, true) != platform::Child::Poll::Running) return;
    if (clock.now() >= deadline) break;
    clock.sleep(REAP_PAUSE);
  }
  platform::Exit exit;
  int err = 0;
  child.try_wait(exit, err, true);
}

std::expected<std::string, std::string> run_sd(const fs::path& exe, const fs::path& dir,
                                               const std::vector<std::string>& args,
                                               const rt::CancelToken& stop, lib::App& app) {
  Clock& clock = current_clock();
  std::error_code ec;
  // The engine starts in the model's folder: its own path must not depend on that.
  std::vector<std::string> argv{fs::absolute(exe, ec).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = platform::Child::spawn(argv, platform::Stream::Pipe, platform::Stream::Pipe,
                                        platform::Stream::Null, dir);
  if (!started) return Refusal(text::fill(NO_START, {storage::os_error(started.error())}));
  platform::Child child = std::move(*started);

  OutputLog log;
  Activity activity(clock.now());
  ReadersDone done;
  int fds[2] = {child.take_out(), child.take_err()};
  std::thread readers[2];
  std::string no_thread;
  for (int i = 0; i < 2 && no_thread.empty(); ++i) {
    try {
      readers[i] = std::thread([&, fd = fds[i]] {
        pump(fd, log, activity, app, clock);
        done.reader_ended();
      });
      fds[i] = -1;
    } catch (const std::system_error& e) {
      no_thread = e.what();
    }
  }
  const auto join_readers = [&] {
    for (int& fd : fds)
      if (fd >= 0) ::close(fd);
    for (std::thread& r : readers)
      if (r.joinable()) r.join();
  };
  if (!no_thread.empty()) {
    // Never left running outside every list: it would hold the graphics card.
    kill_engine(child, clock);
    join_readers();
    return Refusal(text::fill(NO_RUN, {no_thread}));
  }

  bool cancelled = false;
  int wait_error = 0;
  std::optional<llama::Clock::time_point> failed_at;
  for (;;) {
    if (stop.cancelled()) {
      cancelled = true;
      kill_engine(child, clock);
      break;
    }
    platform::Exit exit;
    const auto poll = child.try_wait(exit, wait_error, true);
    if (poll == platform::Child::Poll::Ended) break;
    if (poll == platform::Child::Poll::Failed) {
      kill_engine(child, clock);
      break;
    }
    const auto now = clock.now();
    if (!failed_at && log.has_failure_word()) failed_at = now;
    if (failed_at && now - *failed_at >= FAILURE_GRACE) {
      kill_engine(child, clock);
      break;
    }
    if (now - activity.get() >= SILENCE_LIMIT) {
      log.push(std::string(SILENCE_LINE));
      kill_engine(child, clock);
      break;
    }
    clock.pause(PASS, done);
  }
  join_readers();
  if (cancelled) return Refusal(std::string(aborts::CANCELLED));
  if (wait_error) return Refusal(storage::os_error(wait_error));
  return log.last_words();
}

// ---- Page commands ------------------------------------------------------------------------

void gen_image(shell::Responder reply, lib::App& app, Aborts& aborts, Jobs& jobs, GenReq req) {
  auto shared = std::make_shared<const GenReq>(std::move(req));
  const std::uint64_t run =
      jobs.start_on(shared->run_id, shared->job, std::string(JOB_KIND), shared->page);
  aborts::cancellable(
      aborts, shared->job,
      [&app, shared](rt::CancelToken token, aborts::Done done) {
        auto got = generate_local(app, *shared, token);
        done(got ? shell::Reply::value_of(to_json(*got))
                 : shell::Reply::error(std::move(got.error())));
      },
      [&jobs, shared, run, reply](shell::Reply outcome) {
        if (!outcome.ok) {
          const std::string said = outcome.value.is_string() ? outcome.value.get<std::string>()
                                                             : jsonx::dump(outcome.value);
          if (run != 0) jobs.finish_run(shared->run_id, run, {false, jobs::err(said)});
          reply.respond(shell::Reply::error(said));
          return;
        }
        if (run == 0) {
          reply.respond(std::move(outcome));
          return;
        }
        // The pictures are written out once for the answer; the registry keeps the value itself.
        auto written = std::make_shared<const std::string>(
            jsonx::write_compact(outcome.value, jsonx::NonAscii::EscapeWhileShort));
        jobs.finish_run(shared->run_id, run, {true, std::move(outcome.value)});
        reply.respond(shell::Reply::written_of({written, *written}));
      });
}

std::nullptr_t log_gen_result(std::string key, std::string name, std::uint64_t size) {
  net::log_line(text::fill(LOGGED, {text::first_chars(key, 8), name, std::to_string(size)}));
  return nullptr;
}

}  // namespace gen

namespace args {
namespace {

// The members in declaration order, which is also the array form's.
constexpr Field<gen::GenReq> GEN_REQ[] = {
    field<&gen::GenReq::provider>("provider", true),
    field<&gen::GenReq::kind>("kind", true),
    field<&gen::GenReq::model_id>("model_id"),
    field<&gen::GenReq::task>("task", true),
    field<&gen::GenReq::prompt>("prompt", true),
    field<&gen::GenReq::width>("width", true),
    field<&gen::GenReq::height>("height", true),
    field<&gen::GenReq::steps>("steps"),
    field<&gen::GenReq::guidance>("guidance"),
    field<&gen::GenReq::base_png>("base_png"),
    field<&gen::GenReq::mask_png>("mask_png"),
    field<&gen::GenReq::refs>("refs"),
    field<&gen::GenReq::job>("job"),
    field<&gen::GenReq::run_id>("run_id"),
    field<&gen::GenReq::page>("page"),
    field<&gen::GenReq::seed>("seed"),
    field<&gen::GenReq::count>("count"),
};

}  // namespace

std::optional<gen::GenReq> Reader<gen::GenReq>::read(const json& v, std::string& cause) {
  return read_fields(v, GEN_REQ, expected, cause);
}

}  // namespace args
