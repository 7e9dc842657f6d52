/*
 * Produces pictures by running an external engine as a child process in the model's folder and
 * returning the PNG files it leaves there as base64. A request is checked against the model
 * catalogue, its input pictures are written to a work folder, and the engine is started with more
 * and more memory-saving flags until a picture appears. While the engine runs, two reader threads
 * turn its output into a log, progress events and a time of last activity, and the calling thread
 * watches these to decide when to kill it. Success is judged by the picture file, not by how the
 * process ended. The flag level that worked is remembered per model and size for the life of the
 * process, under a mutex, and shortens the next search.
 */
#include "src/ai/gen.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>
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
#include "src/files/media.h"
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

// Keep these in lower case: has_failure_word lowers each log line before searching it.
constexpr std::string_view FAILURE_WORDS[] = {"device lost", "generate failed", "sampling failed",
                                              "outofdevicememory"};
// After a kill, kill_engine looks for the end every 60 ms for at most 1.5 s, about 25 looks.
constexpr auto REAP_LIMIT = 1500ms;
constexpr auto REAP_PAUSE = 60ms;
// A piece longer than this (output with no line end at all) keeps only its start.
constexpr std::size_t PIECE_CAP = 64 << 10;

// The real clock. pause differs from sleep in that it can end early, when both output readers have
// finished.
class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void pause(std::chrono::milliseconds d, ReadersDone& done) override { done.wait_for(d); }
};

// Null stands for the system clock. The pointer is not owned, so a clock given to set_clock must
// outlive every run that picked it up.
std::atomic<Clock*> g_clock{nullptr};

// run_sd asks for the clock once at its start, so a later set_clock affects the next run and not
// the current one.
Clock& current_clock() {
  Clock* c = g_clock.load();
  return c ? *c : system_clock();
}

// The float as its shortest text reads, so 1/3 goes out as 0.33333334 rather than the double's
// longer digits.
json ratio_json(float r) {
  // JSON has no way to write infinity or NaN, so these go out as null.
  if (!std::isfinite(r)) return nullptr;
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, r).ptr;
  double d = r;
  std::from_chars(buf, end, d);
  return d;
}

// A decimal number within 32 bits: digits after at most one "+".
std::optional<std::uint32_t> count_of(std::string_view s) {
  // std::from_chars does not accept a plus sign, so one is taken off first. A second plus stays
  // and makes the parse fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be used up: "20x" is refused, and so is 4294967296, which does not fit
  // in 32 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The words of a text cut at Unicode white space.
std::vector<std::string_view> words_of(std::string_view s) {
  // The words are views into the given text and hold no copies, so they must not outlive it. A
  // start of npos means the scan is between words.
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
  // A word that runs up to the end has no white space after it to close it, so it is added here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Handles one piece of engine output: marks activity, sends a progress or note event, and logs the
// line. It runs on both reader threads at once, which is why log and activity lock themselves.
void read_piece(std::string_view raw, OutputLog& log, Activity& activity, lib::App& app,
                Clock& clock) {
  const std::string valid = text::to_valid_utf8(raw);
  const std::string_view line = text::trim_unicode_end(valid);
  // Blank pieces are dropped before the activity time is set, so an engine that prints nothing but
  // line ends still counts as silent.
  if (line.empty()) return;
  activity.set(clock.now());
  if (const auto s = parse_progress_line(line)) {
    emit_progress(app, {s->phase, static_cast<float>(s->step) / static_cast<float>(s->steps),
                        s->step, s->steps, std::nullopt});
  } else if (const std::string_view whole = text::trim_unicode(line);
             whole.find('|') == std::string_view::npos) {
    // Keeps what follows the last " - ": "[INFO] a.cpp:10 - loading weights" becomes "loading
    // weights". Lines with a "|" do not get here, so bars that failed to parse are not shown as
    // notes.
    const std::size_t at = whole.rfind(" - ");
    const std::string_view said =
        text::trim_unicode(at == std::string_view::npos ? whole : whole.substr(at + 3));
    // The limits are in bytes, so a Cyrillic letter counts as two. Text outside 8 to 120 bytes is
    // logged but not sent.
    if (said.size() >= 8 && said.size() <= 120)
      emit_progress(app, {"note", -1, 0, 0, std::string(said)});
  }
  // Progress lines are logged too, so they can turn up in the last words shown to the user.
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
  // The key is written even without a note, with null as its value.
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

// Checks that the model is whole before run_ladder touches the disk or starts a process. The
// request is handed over by move once check_local has finished reading it.
std::expected<GenOut, std::string> generate_local(lib::App& app, GenReq req,
                                                  const rt::CancelToken& stop) {
  auto local = check_local(req, models::catalogue());
  if (!local) return Refusal(std::move(local.error()));
  return run_ladder(app, local->model_dir, std::move(req), *local->def, stop);
}

// Finds the first asset lying directly in the folder. For "vae" the prefix is "vae/", so
// "vae/a.gguf" matches, while "vae2/a.gguf" and "vae/old/a.gguf" do not.
std::optional<std::string> asset_rel(const models::ModelDef& def, std::string_view folder) {
  const std::string prefix = std::string(folder) + "/";
  for (const models::Asset& a : def.assets)
    if (a.path.starts_with(prefix) && a.path.find('/', prefix.size()) == std::string::npos)
      return a.path;
  return std::nullopt;
}

// The paths are relative to the model's folder, which is also the folder the engine starts in.
// run_ladder builds the stem "out-" plus the stamp by itself to find the results, so the two must
// agree.
RunFiles run_files(std::uint64_t stamp) {
  const std::string st = std::to_string(stamp);
  return {"_run/out-" + st + ".png", "_run/base-" + st + ".png", "_run/mask-" + st + ".png",
          "_run/ref-" + st + ".png"};
}

// Builds the arguments shared by each attempt of a request; memory flags are added later by
// rung_flags. The three weights fall back to an empty string here, and run_ladder refuses a model
// that lacks one before calling this.
std::vector<std::string> base_args(const GenReq& req, const models::ModelDef& def,
                                   const RunFiles& files) {
  // Raises small or zero sizes to 64. run_ladder applies the same floor when it counts pixels, so
  // change both together.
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
                                   files.out,
                                   "--diffusion-fa",
                                   "-v"};
  if (auto vision = asset_rel(def, "llm_vision")) {
    args.push_back("--llm_vision");
    args.push_back(std::move(*vision));
  }
  // A step count of 0 passes no flag and leaves the choice to the engine.
  if (req.steps != 0) {
    args.push_back("--steps");
    args.push_back(std::to_string(req.steps));
  }
  args.push_back("-s");
  args.push_back(std::to_string(req.seed));
  if (req.guidance > 0) {
    // Written without the locale: a desktop in Russian would put a comma there.
    char buf[64];
    // Two fixed decimals: 3.5 is written as "3.50" and 7 as "7.00".
    const auto end =
        std::to_chars(buf, buf + sizeof buf, req.guidance, std::chars_format::fixed, 2).ptr;
    args.push_back("--cfg-scale");
    args.push_back(std::string(buf, end));
  }
  if (req.base_png) {
    // With a base picture, "expand" and "fill" run at full strength, and any other task at 0.75,
    // which keeps part of the base.
    const bool whole = req.task == "expand" || req.task == "fill";
    args.insert(args.end(), {"-i", files.base, "--strength", whole ? "1.00" : "0.75"});
  }
  if (req.mask_png) args.insert(args.end(), {"--mask", files.mask});
  if (!req.refs.empty()) args.insert(args.end(), {"-r", files.ref});
  return args;
}

// The flags add up: rung 0 has none, rung 2 has both --offload-to-cpu and --vae-tiling, and rung 3
// keeps those and adds its own. RUNG_TEXT describes the same steps by index and has to follow any
// change here.
std::vector<std::string> rung_flags(std::uint8_t rung) {
  std::vector<std::string> out;
  if (rung >= 1) out.push_back("--offload-to-cpu");
  if (rung >= 2) out.push_back("--vae-tiling");
  if (rung >= 3) out.insert(out.end(), {"--auto-fit", "--backend", "te=cpu,vae=cpu"});
  return out;
}

namespace {

constexpr std::string_view RUNG_TEXT[] = {
    "", "веса в оперативной памяти", "плюс разбор латента кусками", "расстановку выбирает движок"};
constexpr std::string_view STEP_UP = "Памяти не хватило — способ {} из {}: {}";
constexpr std::string_view NO_MEMORY =
    "Не хватило видеопамяти: перепробованы все {} способа уместить прогон.{} Помогает меньший "
    "кадр — 1024 × 1024 просит вчетверо меньше, чем 1920 × 1080.\n\n";
constexpr std::string_view BATCH =
    " Начните с одной картинки за раз: пачка просит памяти во столько раз больше, сколько в ней "
    "картинок.";
constexpr std::string_view NOT_BASE64 = "картинка не читается как base64: {}";
// Lower case is required, because out_of_memory searches a lowered copy of the output.
constexpr std::string_view MEMORY_WORDS[] = {"outofdevicememory",
                                             "out of memory",
                                             "memory allocation of size",
                                             "failed to allocate",
                                             "prepare graph weights failed",
                                             "gallocr",
                                             "device lost"};
constexpr std::uint32_t MAX_PICTURES = 8;
// Work files of requests that failed or were dropped go once they are this old.
constexpr auto STALE_AFTER = std::chrono::hours(24);

// Maps "model@megapixels" to the rung that last made a picture at that size. Take mu before
// touching the map, since requests may overlap.
struct Rungs {
  std::mutex mu;
  std::map<std::string, std::uint8_t, std::less<>> by_key;
};
Rungs& rungs() {
  static Rungs r;
  return r;
}

// Rounds down to whole millions: 1024 × 1024 is 1048576 pixels and gives 1, 1920 × 1080 gives 2,
// and anything under a million gives 0.
std::uint64_t megapixels(std::uint64_t pixels) {
  return pixels / 1000000;
}

// The wall clock's millisecond, or one past the last stamp when that is not later: two requests
// of one millisecond must not share files.
std::uint64_t next_stamp() {
  static std::atomic<std::uint64_t> last{0};
  const std::uint64_t now = text::now_ms();
  std::uint64_t prev = last.load();
  for (;;) {
    // Two requests in millisecond 5000 get 5000 and 5001. A wall clock set back also continues
    // from the last stamp. When another thread wins the exchange, prev is reloaded and the stamp
    // worked out again.
    const std::uint64_t mine = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, mine)) return mine;
  }
}

// Errors are skipped, so a file that cannot be examined or removed does not stop the request. The
// limit is taken from the file clock because last_write_time is measured on it.
void remove_stale(const fs::path& dir) {
  const auto limit = fs::file_time_type::clock::now() - STALE_AFTER;
  std::error_code ec;
  for (const std::string& name : storage::names_in(dir)) {
    const fs::path p = dir / name;
    // symlink_status looks at the link itself, so links and folders are passed over and only
    // regular files go.
    const auto st = fs::symlink_status(p, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    const auto t = fs::last_write_time(p, ec);
    if (!ec && t < limit) fs::remove(p, ec);
  }
}

bool is_png(std::string_view bytes) {
  return media::image_signature({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                media::ImageFormat::Png);
}

// A run made its picture when the file is a regular one that starts as a PNG does; anything
// else at that name (an engine killed while writing) is removed so the next rung starts clean.
bool made_picture(const fs::path& out) {
  auto bytes = storage::read_bytes(out, storage::Links::Refuse);
  if (bytes && is_png(*bytes)) return true;
  std::error_code ec;
  fs::remove(out, ec);
  return false;
}

// The arguments of further run k: its own output name and, with a fixed seed, its own seed.
std::vector<std::string> further_args(std::vector<std::string> args, std::uint32_t k,
                                      std::int64_t seed, const std::string& stem) {
  // The index does not move after an erase, because the next argument has slid into the same
  // place.
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "-b") {
      args.erase(args.begin() + i, args.begin() + std::min(i + 2, args.size()));
      continue;
    }
    if (i + 1 < args.size() && args[i] == "-o")
      args[i + 1] = stem + "_" + std::to_string(k) + ".png";
    // The first run used the seed as given, so run 2 takes seed + 1 and run 3 seed + 2: 100
    // becomes 101, then 102. A seed of -1 is passed on unchanged.
    if (i + 1 < args.size() && args[i] == "-s" && seed != -1)
      args[i + 1] = std::to_string(seed + k - 1);
    ++i;
  }
  return args;
}

// The collected names that hold pictures; the broken ones are removed, as after a rung.
std::vector<fs::path> pictures_in(const fs::path& dir, std::string_view stem,
                                  const std::vector<fs::path>& have = {}) {
  std::vector<fs::path> out = collect_prefixed(dir, storage::names_in(dir), stem, have);
  std::erase_if(out, [](const fs::path& p) { return !made_picture(p); });
  return out;
}

// Text order matches run order for the names run_ladder asks for: "." sorts before "_", so the
// first picture leads, and run numbers stay in one digit because k reaches 9 at most.
void sort_paths(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
}

}  // namespace

// Picks the first rung to try from what worked for this model at the same or a smaller size. It
// takes the highest such rung and starts one below it, so a run can drop back when memory is free
// again. With rung 1 remembered at 1 megapixel and 3 at 2, a 2-megapixel request starts at 2 and a
// 1-megapixel one at 0.
std::uint8_t start_rung(std::string_view model_id, std::uint64_t pixels) {
  const std::uint64_t mp = megapixels(pixels);
  Rungs& r = rungs();
  std::lock_guard lock(r.mu);
  std::optional<std::uint8_t> best;
  for (const auto& [key, rung] : r.by_key) {
    const std::size_t at = key.find('@');
    if (at == std::string::npos || std::string_view(key).substr(0, at) != model_id) continue;
    std::string_view n = std::string_view(key).substr(at + 1);
    if (n.starts_with('+')) n.remove_prefix(1);
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    // Larger sizes are left out: needing a high rung there does not show that a smaller picture
    // needs it.
    if (ec != std::errc() || end != n.data() + n.size() || v > mp) continue;
    best = std::max(best.value_or(0), rung);
  }
  // Rung 0 is kept at 0, as subtracting one would wrap round to 255 in the unsigned type.
  return best && *best > 0 ? static_cast<std::uint8_t>(*best - 1) : 0;
}

// Replaces the earlier value, so the remembered rung can go down as well as up. Sizes that round
// to the same megapixel share one entry.
void remember_rung(std::string_view model_id, std::uint64_t pixels, std::uint8_t rung) {
  Rungs& r = rungs();
  std::lock_guard lock(r.mu);
  r.by_key[std::string(model_id) + "@" + std::to_string(megapixels(pixels))] = rung;
}

void forget_rungs() {
  Rungs& r = rungs();
  std::lock_guard lock(r.mu);
  r.by_key.clear();
}

// Rungs count from 0 but are shown from 1, so rung 1 reads as way 2. The min keeps a rung above
// TOP_RUNG from reading past the end of RUNG_TEXT.
void tell_rung(lib::App& app, std::uint8_t rung, std::uint8_t top) {
  emit_progress(app,
                {"note", -1, 0, 0,
                 text::fill(STEP_UP, {std::to_string(rung + 1), std::to_string(top + 1),
                                      std::string(RUNG_TEXT[std::min<int>(rung, TOP_RUNG)])})});
}

bool out_of_memory(std::string_view said) {
  const std::string low = text::ascii_lower(said);
  for (std::string_view word : MEMORY_WORDS)
    if (low.find(word) != std::string::npos) return true;
  return false;
}

// Puts the memory advice before the engine's last words when they speak of memory or hold the
// silence notice. That notice is found by its literal text, so rewording it means changing this
// search too. The hint about batches is added from two pictures up.
std::string no_picture(std::string_view said, std::uint32_t count) {
  std::string prefix;
  if (out_of_memory(said) || said.find("[VORN] движок молчал") != std::string_view::npos)
    prefix = text::fill(
        NO_MEMORY, {std::to_string(TOP_RUNG + 1), count >= 2 ? std::string(BATCH) : std::string()});
  return text::fill(NO_PICTURE, {prefix, std::string(said)});
}

// Picks the PNG names that belong to one request and are not in have. For stem "out-5" it takes
// "out-5.png" and "out-5_2.PNG" but not "out-51.png", since a longer name must go on with an
// underscore.
std::vector<fs::path> collect_prefixed(const fs::path& dir, const std::vector<std::string>& names,
                                       std::string_view stem, const std::vector<fs::path>& have) {
  std::vector<fs::path> out;
  for (const std::string& name : names) {
    if (!text::is_valid_utf8(name)) continue;
    const std::size_t dot = name.rfind('.');
    // A name such as ".png" has nothing before its dot and so no stem to compare.
    if (dot == std::string::npos || dot == 0) continue;
    if (text::ascii_lower(std::string_view(name).substr(dot + 1)) != "png") continue;
    const std::string_view name_stem = std::string_view(name).substr(0, dot);
    if (name_stem != stem && !(name_stem.starts_with(stem) && name_stem.size() > stem.size() &&
                               name_stem[stem.size()] == '_'))
      continue;
    fs::path p = dir / name;
    if (std::find(have.begin(), have.end(), p) != have.end()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<std::string, std::string> decode_png(std::string_view t) {
  // Takes both a data URL and bare base64: "data:image/png;base64,AAAA" is cut to "AAAA". Without
  // a comma the text goes to the decoder whole.
  if (t.starts_with("data:")) {
    const std::size_t comma = t.find(',');
    if (comma != std::string_view::npos) t.remove_prefix(comma + 1);
  }
  auto bytes = text::base64_decode(text::trim_unicode(t));
  if (!bytes) return Refusal(text::fill(NOT_BASE64, {bytes.error()}));
  return bytes;
}

// Works in two stages: it climbs the rungs until one makes a picture, then repeats that rung until
// enough pictures are there. An error from run_sd ends the request at once; a run that merely left
// no picture moves on to the next rung.
std::expected<GenOut, std::string> run_ladder(lib::App& app, const fs::path& model_dir, GenReq req,
                                              const models::ModelDef& def,
                                              const rt::CancelToken& stop) {
  auto exe = tools::checked_tool_exe(app, "sd");
  if (!exe) return Refusal(std::move(exe.error()));
  // An error means the check of the engine failed, while an empty result means it is not
  // installed; each has its own message.
  if (!*exe) return Refusal(std::string(NO_ENGINE));
  for (std::string_view folder : {"diffusion_models", "vae", "text_encoders"})
    if (!asset_rel(def, folder)) return Refusal(text::fill(NO_WEIGHT, {def.label, folder}));
  const fs::path work = model_dir / "_run";
  if (int err = storage::create_dir_all(work))
    return Refusal(text::fill(NO_WORK_DIR, {storage::os_error(err)}));
  remove_stale(work);
  const std::uint64_t stamp = next_stamp();
  const RunFiles files = run_files(stamp);
  const std::string stem = "out-" + std::to_string(stamp);

  // Filled before the table below, which stores the address of this variable.
  std::optional<std::string> first_ref;
  if (!req.refs.empty()) first_ref = req.refs.front();
  // Only the first reference is used: the engine takes one.
  const std::pair<const std::optional<std::string>*, const std::string*> inputs[] = {
      {&req.base_png, &files.base}, {&req.mask_png, &files.mask}, {&first_ref, &files.ref}};
  for (const auto& [given, rel] : inputs) {
    if (!*given) continue;
    auto bytes = decode_png(**given);
    if (!bytes) return Refusal(std::move(bytes.error()));
    if (auto put = storage::atomic_write(model_dir / *rel, *bytes, {}, storage::Rights::Private,
                                         storage::Flush::None);
        !put)
      return Refusal(std::move(put.error()));
  }

  // This list stays unchanged, and each run adds flags to a copy, so the flags of a failed rung do
  // not pile up.
  const std::vector<std::string> base = base_args(req, def, files);
  (void)llama::free_vram(app);
  // A count of 0 becomes 1, and 20 becomes 8.
  const std::uint32_t count = std::clamp<std::uint32_t>(req.count, 1, MAX_PICTURES);
  // Widened to 64 bits before multiplying: 100000 × 100000 would not fit in 32.
  const std::uint64_t pixels = std::uint64_t{std::max(req.width, 64u)} * std::max(req.height, 64u);
  std::uint8_t rung = start_rung(req.model_id, pixels);
  // Captures rung by reference, so each call uses the current one, and the further runs below
  // inherit the rung that worked.
  const auto args_on = [&](std::vector<std::string> args) {
    for (std::string& f : rung_flags(rung)) args.push_back(std::move(f));
    return args;
  };

  // An engine the exit clean-up took is not started again on the next rung.
  const std::uint64_t sweeps = platform::kill_all_count();
  const auto exiting = [&] { return platform::kill_all_count() != sweeps; };
  std::string said;
  for (;;) {
    auto run = run_sd(**exe, model_dir, args_on(base), stop, app);
    if (!run) return Refusal(std::move(run.error()));
    said = std::move(*run);
    if (made_picture(model_dir / files.out)) {
      // Stored only after a picture exists, so a failed climb leaves the earlier memory as it was.
      remember_rung(req.model_id, pixels, rung);
      break;
    }
    if (rung >= TOP_RUNG || exiting()) break;
    ++rung;
    tell_rung(app, rung, TOP_RUNG);
  }

  // Searches by stem instead of taking the one expected file, so extra pictures numbered by the
  // engine are counted too.
  std::vector<fs::path> got = pictures_in(work, stem);
  sort_paths(got);
  // Stops when enough pictures are there, when a run adds none, or when the exit clean-up begins.
  // For a count of 4, k goes from 2 to 5 at most. If the ladder ended with nothing, one more run
  // is still made at the last rung.
  for (std::uint32_t k = 2; got.size() < count && k <= count + 1 && !exiting(); ++k) {
    auto run = run_sd(**exe, model_dir, args_on(further_args(base, k, req.seed, "_run/" + stem)),
                      stop, app);
    if (!run) return Refusal(std::move(run.error()));
    // Passing got leaves out the pictures already counted, so an empty result means this run made
    // nothing new.
    auto more = pictures_in(work, stem, got);
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  sort_paths(got);
  // said holds the output of the last rung tried; the further runs do not replace it.
  if (got.empty()) return Refusal(no_picture(said, count));

  GenOut result;
  std::error_code ec;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Pictures beyond the count are not read, but their files are removed like the rest.
    if (i < count) {
      auto bytes = storage::read_bytes(got[i], storage::Links::Refuse);
      if (bytes && is_png(*bytes)) result.images.push_back(text::base64_encode(*bytes));
    }
    fs::remove(got[i], ec);
  }
  if (result.images.empty()) return Refusal(text::fill(UNREADABLE, {said}));
  for (const std::string* rel : {&files.base, &files.mask, &files.ref})
    fs::remove(model_dir / *rel, ec);
  // front() is valid here because the empty case has already returned.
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

// Lets run_sd notice the engine's end at once and not after a full pause. Both readers must have
// finished, hence the 2. It returns true a single time; later calls wait the full time and return
// false.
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

// Drops the oldest lines in a block when the log reaches LIMIT, which avoids shifting the vector
// on each push. DROP must not be larger than LIMIT, or the erase would run past the end.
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

// Joins the last LAST_WORDS lines with line ends between them and none after the last. A shorter
// log is returned whole; the comparison keeps the unsigned subtraction from wrapping.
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

// Called from the reader threads while run_sd reads the time through get, so both go through the
// lock.
void Activity::set(llama::Clock::time_point t) {
  std::lock_guard lock(mu_);
  t_ = t;
}

llama::Clock::time_point Activity::get() {
  std::lock_guard lock(mu_);
  return t_;
}

// Reads the counter out of a progress bar: "|==> | 12/20 - 1.50s/it" gives phase "sample", step 12
// of 20. The unit decides the phase: time per iteration or iterations per time mean sampling,
// bytes per second mean loading.
std::optional<Step> parse_progress_line(std::string_view line) {
  Step s;
  if (line.find("s/it") != std::string_view::npos || line.find("it/s") != std::string_view::npos)
    s.phase = "sample";
  else if (line.find("B/s") != std::string_view::npos)
    s.phase = "load";
  else
    return std::nullopt;
  // Cuts off the speed after the dash. Its "s/it" also has a slash and, coming last, would be
  // taken for the counter.
  const std::string_view head = line.substr(0, line.find('-'));
  std::optional<std::string_view> word;
  for (std::string_view w : words_of(head))
    if (w.find('/') != std::string_view::npos) word = w;
  if (!word) return std::nullopt;
  const std::size_t slash = word->find('/');
  const auto done = count_of(text::trim_unicode(word->substr(0, slash)));
  const auto total = count_of(text::trim_unicode(word->substr(slash + 1)));
  // A total of 0 is refused here, and read_piece relies on that when it divides by steps.
  if (!done || !total || *total == 0) return std::nullopt;
  s.steps = *total;
  // A counter past its total, such as 21/20, is held at 20, so the ratio stays within 1.
  s.step = std::min(*done, *total);
  return s;
}

// Reads one engine output until it ends or fails, and owns the descriptor, which it closes on the
// way out. Text without a line end waits in pending for the next read.
void pump(int fd, OutputLog& log, Activity& activity, lib::App& app, Clock& clock) {
  char buf[8192];
  std::string pending;
  bool over = false;
  // Cut at every line end as the bytes come: a bar that redraws itself with carriage returns
  // reports each redraw at once, not when its line finally ends.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has lost nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t cut = chunk.find_first_of("\r\n");
      const std::string_view part = chunk.substr(0, cut);
      if (!over) {
        // With 65000 bytes pending and 1000 arriving, 536 still fit under the cap of 65536. The
        // rest is thrown away, and over blocks further text until the next line end.
        const std::size_t room = PIECE_CAP - std::min(PIECE_CAP, pending.size());
        pending.append(part.substr(0, room));
        over = part.size() > room;
      }
      if (cut == std::string_view::npos) break;
      read_piece(pending, log, activity, app, clock);
      pending.clear();
      over = false;
      // Skips the line end itself. For "\r\n" this leaves an empty piece between the two, which
      // read_piece ignores.
      chunk.remove_prefix(cut + 1);
    }
  }
  // The last words before the end often have no line end, and they may hold the reason for a
  // failure.
  if (!pending.empty()) read_piece(pending, log, activity, app, clock);
  ::close(fd);
}

// Kills the engine, then polls for its end so that it is collected. The wait is limited, so a
// process that is slow to die cannot hold the caller for good.
void kill_engine(platform::Child& child, Clock& clock) {
  child.kill_group();
  const auto deadline = clock.now() + REAP_LIMIT;
  for (;;) {
    platform::Exit exit;
    int err = 0;
    // Both an ended process and a failed wait stop the loop, since neither improves by waiting.
    if (child.try_wait(exit, err, true) != platform::Child::Poll::Running) return;
    if (clock.now() >= deadline) break;
    clock.sleep(REAP_PAUSE);
  }
  // One last look without waiting, in case the process ended during the final sleep.
  platform::Exit exit;
  int err = 0;
  child.try_wait(exit, err, true);
}

// Runs the engine once and returns its last words, even if it was killed for silence or for a
// failure it printed; the caller decides by the picture file. Errors are left for a process or
// reader that could not start, a cancelled request and a failed wait.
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
  // Starts at the present time, so the silence limit also covers an engine that prints nothing at
  // all.
  Activity activity(clock.now());
  ReadersDone done;
  int fds[2] = {child.take_out(), child.take_err()};
  std::thread readers[2];
  std::string no_thread;
  for (int i = 0; i < 2 && no_thread.empty(); ++i) {
    try {
      // The descriptor is captured by value because its slot is overwritten just below. The rest
      // is captured by reference, so no path may leave this function before the readers are
      // joined.
      readers[i] = std::thread([&, fd = fds[i]] {
        pump(fd, log, activity, app, clock);
        done.reader_ended();
      });
      // Marks the descriptor as handed over, since pump closes it. If the thread could not be
      // created, this line is skipped and join_readers closes it instead.
      fds[i] = -1;
    } catch (const std::system_error& e) {
      no_thread = e.what();
    }
  }
  // Call this after the engine has ended or been killed: a reader returns when its pipe closes,
  // and joining earlier could block.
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
    // Cancellation is looked at once per pass and comes first, so it wins over an engine that
    // ended in the same pass.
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
    // A failure word starts a grace period in which the engine may still exit by itself. The time
    // is kept from the first sighting, so later lines do not extend it.
    if (!failed_at && log.has_failure_word()) failed_at = now;
    if (failed_at && now - *failed_at >= FAILURE_GRACE) {
      kill_engine(child, clock);
      break;
    }
    // A reader may record activity after now was taken. The difference is then negative, and the
    // limit is not met.
    if (now - activity.get() >= SILENCE_LIMIT) {
      // Logged so that it comes back with the last words and the caller can tell that the engine
      // was stopped for silence.
      log.push(std::string(SILENCE_LINE));
      kill_engine(child, clock);
      break;
    }
    clock.pause(PASS, done);
  }
  // Joined before the log is read, so that output still in the pipes is part of the answer.
  join_readers();
  if (cancelled) return Refusal(std::string(aborts::CANCELLED));
  if (wait_error) return Refusal(storage::os_error(wait_error));
  return log.last_words();
}

// ---- Page commands ------------------------------------------------------------------------

void gen_image(shell::Responder reply, lib::App& app, Aborts& aborts, Jobs& jobs, GenReq req) {
  // Shared because the work and its completion both need the request after this function has
  // returned.
  auto shared = std::make_shared<const GenReq>(std::move(req));
  const std::uint64_t run =
      jobs.start_on(shared->run_id, shared->job, std::string(JOB_KIND), shared->page);
  aborts::cancellable(
      aborts, shared->job,
      [&app, shared](rt::CancelToken token, aborts::Done done) {
        // generate_local takes the request by value, so it works on its own copy and the shared
        // one stays intact for the completion.
        auto got = generate_local(app, *shared, token);
        done(got ? shell::Reply::value_of(to_json(*got))
                 : shell::Reply::error(std::move(got.error())));
      },
      [&jobs, shared, run, reply](shell::Reply outcome) {
        // A failure reaches the registry and the page with the same text; a value that is not a
        // string is written out as JSON first.
        if (!outcome.ok) {
          const std::string said = outcome.value.is_string() ? outcome.value.get<std::string>()
                                                             : jsonx::dump(outcome.value);
          if (run != 0) jobs.finish_run(shared->run_id, run, {false, jobs::err(said)});
          reply.respond(shell::Reply::error(said));
          return;
        }
        // A run of 0 is not reported to the registry, so the value can be moved straight into the
        // reply.
        if (run == 0) {
          reply.respond(std::move(outcome));
          return;
        }
        // The pictures are written out once for the answer; the registry keeps the value itself.
        auto written = std::make_shared<const std::string>(
            jsonx::write_compact(outcome.value, jsonx::NonAscii::EscapeWhileShort));
        // The text had to be written before this line, which moves the value away. The registry is
        // updated before the page gets its answer.
        jobs.finish_run(shared->run_id, run, {true, std::move(outcome.value)});
        reply.respond(shell::Reply::written_of({written, *written}));
      });
}

// Logs no more than the first 8 characters of the key.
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

// Reading is driven by the GEN_REQ table, so a new request member is not filled until it is listed
// there. Its position counts as well, because the array form goes by order.
std::optional<gen::GenReq> Reader<gen::GenReq>::read(const json& v, std::string& cause) {
  return read_fields(v, GEN_REQ, expected, cause);
}

}  // namespace args
