/*
 * Collects processor, graphics, memory and system facts and packs them with the recent action
 * entries into one JSON report. A source that is missing or malformed leaves its own fact empty
 * and does not stop the others. Processor facts are read once and kept for the life of the
 * process, while the rest are gathered for each report. actionlog_diag() fills a Facts record, and
 * diag_json() filters the page's context and drops leading entries until the report fits its byte
 * limit or none are left.
 */
#include "src/diag/sysfacts.h"

#include <sched.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "src/core/context.h"
#include "src/core/fileio.h"
#include "src/core/json_strict.h"
#include "src/core/text.h"
#include "src/platform/sysinfo.h"

namespace cpuinfo {
namespace {

std::optional<std::string> slurp(const std::string& path) {
  auto text = storage::read_bytes(path, storage::Links::Follow, storage::SMALL_READ_CAP);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::uint64_t> number(std::string_view s) {
  s = text::trim_unicode(s);
  // Nineteen digits are at most 9,999,999,999,999,999,999, which is below 2^64, so the sum below
  // cannot overflow. Signs and inner spaces are refused; the newline that ends a system file has
  // been trimmed.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Present only between 1 and 2^32 - 1.
std::optional<std::uint32_t> count(std::optional<std::uint64_t> v) {
  if (!v || *v == 0 || *v > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint32_t> khz_to_mhz(std::optional<std::uint64_t> khz) {
  if (!khz) return std::nullopt;
  // Rounds to the nearest MHz: 3,599,600 kHz gives 3600. Anything under 500 kHz rounds to 0, which
  // count() turns into absent.
  return count((*khz + 500) / 1000);
}

// "0-3,8,10-11" -> the CPU numbers.
std::vector<unsigned> cpu_list(std::string_view s) {
  std::vector<unsigned> out;
  s = text::trim_unicode(s);
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t comma = s.find(',', at);
    std::string_view piece = s.substr(at, comma == s.npos ? s.npos : comma - at);
    std::size_t dash = piece.find('-');
    // Without a dash the position is npos and substr takes the whole piece, so "8" gives 8 as both
    // ends.
    auto lo = number(piece.substr(0, dash));
    auto hi = dash == piece.npos ? lo : number(piece.substr(dash + 1));
    // One bad piece empties the whole list, so a caller never works with half of it. The limit on
    // the span keeps a range such as "0-9999999999" from filling memory.
    if (!lo || !hi || *hi < *lo || *hi - *lo > 65536) return {};
    for (auto k = *lo; k <= *hi; ++k) out.push_back(static_cast<unsigned>(k));
    if (comma == s.npos) break;
    at = comma + 1;
  }
  return out;
}

// Physical cores among the given CPUs: distinct (package, core) pairs of their topology.
std::optional<std::uint64_t> physical_cores(const Sources& from,
                                            const std::vector<unsigned>& cpus) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
  for (unsigned cpu : cpus) {
    std::string top = from.sys_cpu + "/cpu" + std::to_string(cpu) + "/topology/";
    auto pkg = slurp(top + "physical_package_id");
    auto core = slurp(top + "core_id");
    // One CPU without readable topology makes the whole count absent, since skipping it could give
    // a number that is too low.
    if (!pkg || !core) return std::nullopt;
    auto p = number(*pkg), c = number(*core);
    if (!p || !c) return std::nullopt;
    // The set merges threads of one core: (0,0), (0,0), (0,1), (0,1) count as 2. The package is
    // part of the pair because core numbers can repeat in another package.
    cores.insert({*p, *c});
  }
  return cores.size();
}

std::optional<std::string> model_name(const Sources& from) {
  auto text = slurp(from.cpuinfo);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = text::trim_unicode(std::string_view(line).substr(0, colon));
    // The comparison is case-sensitive on purpose: x86 also has a line "model" that holds just a
    // number. The first line with an accepted key decides, even if its value turns out blank.
    if (key != "model name" && key != "Model" && key != "Hardware") continue;
    std::string value = text::to_valid_utf8(std::string_view(line).substr(colon + 1));
    // NUL bytes become spaces here, so the loop below folds them together with other white space
    // into single spaces.
    std::replace(value.begin(), value.end(), '\0', ' ');
    std::string joined;
    for (char32_t c : text::code_points(value)) {
      if (text::is_unicode_space(c)) {
        if (!joined.empty() && joined.back() != ' ') joined.push_back(' ');
      } else {
        text::append_utf8(joined, c);
      }
    }
    if (!joined.empty() && joined.back() == ' ') joined.pop_back();
    if (joined.empty()) return std::nullopt;
    std::u32string cps = text::code_points(joined);
    // The cut is made on code points, not bytes, so it cannot split a character and leave invalid
    // UTF-8.
    if (cps.size() > 120) cps.resize(120);
    return text::from_code_points(cps);
  }
  return std::nullopt;
}

}  // namespace

CpuInfo read(const Sources& from) {
  CpuInfo out;
  out.model = model_name(from);
  // The processors this process may run on, as nproc counts them.
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<unsigned> online;
  // The call fails when the kernel's CPU mask is larger than cpu_set_t; threads then stays absent,
  // and the core count rests on the online list alone.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    out.threads = count(static_cast<std::uint64_t>(CPU_COUNT(&set)));
    for (unsigned k = 0; k < CPU_SETSIZE; ++k)
      if (CPU_ISSET(k, &set)) online.push_back(k);
  }
  // The online list replaces the affinity list, so cores covers the whole machine while threads
  // covers only what this process may use: pinned to 2 CPUs of an 8-core machine, it reports 2
  // threads and 8 cores. A malformed list leaves cores absent.
  if (auto list = slurp(from.sys_cpu + "/online")) online = cpu_list(*list);
  if (!online.empty()) out.cores = count(physical_cores(from, online));
  const std::string freq = from.sys_cpu + "/cpu0/cpufreq/";
  // Both frequencies are those of CPU 0 alone. Not every frequency driver offers base_frequency,
  // so base_mhz can be absent while max_mhz is present.
  auto base = slurp(freq + "base_frequency");
  out.base_mhz = khz_to_mhz(base ? number(*base) : std::nullopt);
  auto max = slurp(freq + "cpuinfo_max_freq");
  out.max_mhz = khz_to_mhz(max ? number(*max) : std::nullopt);
  // Two performance levels only on hybrid parts; one level reports neither.
  auto perf = slurp(from.sys_devices + "/cpu_core/cpus");
  auto eff = slurp(from.sys_devices + "/cpu_atom/cpus");
  if (perf && eff) {
    out.perf_cores = count(physical_cores(from, cpu_list(*perf)));
    out.eff_cores = count(physical_cores(from, cpu_list(*eff)));
  }
  return out;
}

const CpuInfo& info() {
  // The language runs this initialisation once even when several threads arrive together; the
  // others wait for it. Later changes, such as a CPU going offline, are not seen.
  static const CpuInfo once = read(Sources{});
  return once;
}

// Does the file reading ahead of time, so that a later info() returns the kept record at once.
void warm() {
  (void)info();
}

}  // namespace cpuinfo

namespace actionlog {
namespace {

struct Probe {
  std::mutex mu;
  GpuProbe probe;
};
Probe& probe_state() {
  // Never deleted, so a thread still asking for the probe while the program exits finds a live
  // mutex.
  static auto* p = new Probe;
  return *p;
}

bool all_digits_dots(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool known_area(std::string_view a) {
  for (std::string_view k : {"app", "edit", "notes", "three", "manage", "canvas", "review"})
    if (a == k) return true;
  return false;
}

bool context_key(std::string_view k) {
  if (k.size() > 24) return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Fits texts such as "1920x1080@150%". Spaces and punctuation are refused, so free text from the
// page cannot enter the report this way.
bool window_text(std::string_view v) {
  if (v.size() > 24) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' ||
           c == '@';
  });
}

// An entry with its keys in byte order.
json sorted_entry(const Entry& e) {
  json o = json::object();
  o["area"] = e.area;
  // An unset detail or ok is left out, unlike the processor fields, which cpu_json() writes as
  // null.
  if (e.detail) o["detail"] = *e.detail;
  o["kind"] = e.kind;
  o["name"] = e.name;
  if (e.ok) o["ok"] = *e.ok;
  o["t"] = e.t;
  return o;
}

json opt(const std::optional<std::uint32_t>& v) {
  return v ? json(*v) : json(nullptr);
}

json cpu_json(const cpuinfo::CpuInfo& c) {
  json o = json::object();
  o["base_mhz"] = opt(c.base_mhz);
  o["cores"] = opt(c.cores);
  o["eff_cores"] = opt(c.eff_cores);
  o["max_mhz"] = opt(c.max_mhz);
  o["model"] = c.model ? json(*c.model) : json(nullptr);
  o["perf_cores"] = opt(c.perf_cores);
  o["threads"] = opt(c.threads);
  return o;
}

}  // namespace

void set_gpu_probe(GpuProbe probe) {
  auto& p = probe_state();
  std::lock_guard lock(p.mu);
  p.probe = std::move(probe);
}

GpuInfo gpu_info() {
  GpuProbe probe;
  {
    auto& p = probe_state();
    std::lock_guard lock(p.mu);
    // The probe is copied under the lock and called outside it, so a slow probe does not hold up
    // set_gpu_probe(), and one that calls set_gpu_probe() itself does not deadlock.
    probe = p.probe;
  }
  if (!probe) return {};
  try {
    return probe();
  } catch (...) {
    // A probe that throws counts as no graphics information, so the report is still made.
    return {};
  }
}

std::string gpu_text(const GpuInfo& gpu) {
  std::string name(text::trim_unicode(gpu.name));
  if (name.empty()) return {};
  if (gpu.vram_mb == 0) return name;
  // Rounds to the nearest GiB: 8188 MB gives (8188 + 512) / 1024 = 8.
  return name + ", " + std::to_string((gpu.vram_mb + 512) / 1024) + " ГБ";
}

std::string os_string_from(const std::map<std::string, std::string>& fields) {
  auto field = [&](const char* k) {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : std::string(text::trim_unicode(it->second));
  };
  std::string name = field("NAME");
  std::string version = field("VERSION_ID");
  std::string out = name.empty() ? std::string("Linux") : name;
  // A version that is not just digits and dots, such as "rolling", is left out; NAME "Ubuntu" with
  // VERSION_ID "24.04" gives "Ubuntu 24.04" followed by the architecture.
  if (all_digits_dots(version)) out += " " + version;
  return out + " " + std::string(platform::ARCH);
}

std::string os_string() {
  return os_string_from(platform::os_release());
}

std::optional<std::uint64_t> mem_total_bytes() {
  auto text = storage::read_bytes("/proc/meminfo", storage::Links::Follow, storage::SMALL_READ_CAP);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line.substr(9));
    std::uint64_t kb = 0;
    std::string unit;
    if (!(fields >> kb >> unit) || unit != "kB") return std::nullopt;
    // The shift multiplies by 1024; a larger value would lose its top bits and come out as a
    // small, believable size.
    if (kb > (UINT64_MAX >> 10)) return std::nullopt;
    return kb << 10;
  }
  return std::nullopt;
}

std::int64_t tz_minutes() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  // tm_gmtoff is in seconds east of UTC with daylight saving included: 19800 gives 330 minutes,
  // and zones west of UTC give negative values.
  return static_cast<std::int64_t>(local.tm_gmtoff) / 60;
}

json diag_json(std::string_view area, const json& context, const Facts& facts,
               std::vector<Entry> entries) {
  // Only fixed-format values of the page's context pass: numbers, and a window text.
  std::map<std::string, json> kept;
  if (context.is_object())
    for (const auto& [k, v] : context.items()) {
      if (!context_key(k)) continue;
      if (v.is_number() || (k == "window" && v.is_string() && window_text(v.get<std::string>())))
        kept[k] = v;
    }
  // Set after the loop, so the measured size overrides a ram_gb sent by the page. Adding half a
  // GiB before the shift rounds to nearest: 16,800,000,000 bytes are about 15.6 GiB and give 16.
  // An unknown size is written as 0.
  kept["ram_gb"] = facts.mem_bytes ? (*facts.mem_bytes + 536'870'912ull) >> 30 : 0;
  json ctx = json::object();
  for (auto& [k, v] : kept) ctx[k] = std::move(v);

  // Invalid entries go before the count is limited, so they take no place from valid ones; the
  // limit then keeps the last entries of the list.
  std::erase_if(entries, [](const Entry& e) { return !is_valid(e); });
  if (entries.size() > DIAG_MAX_ACTIONS)
    entries.erase(entries.begin(), entries.end() - DIAG_MAX_ACTIONS);

  const std::string area_text = known_area(area) ? std::string(area) : std::string("app");
  std::size_t from = 0;
  while (true) {
    json dump = json::object();
    json actions = json::array();
    for (std::size_t i = from; i < entries.size(); ++i) actions.push_back(sorted_entry(entries[i]));
    dump["actions"] = std::move(actions);
    dump["app_version"] = std::string(lib::APP_VERSION);
    dump["area"] = area_text;
    dump["context"] = ctx;
    dump["cpu"] = cpu_json(facts.cpu);
    dump["gpu"] = facts.gpu;
    dump["os"] = facts.os;
    dump["schema"] = 1;
    dump["tz"] = facts.tz_minutes;
    const std::size_t left = entries.size() - from;
    // The size is measured on the serialised text. With no entries left the report is returned
    // whatever its size, which guarantees that the loop ends.
    if (left == 0 || jsonx::dump(dump).size() <= DIAG_MAX_BYTES) return dump;
    // Drops about a quarter of the remaining entries from the front each round, so few rebuilds
    // are needed: 100 become 75, then 57. The minimum of 1 keeps the loop moving when fewer than 4
    // are left and the quarter is 0.
    from += std::max<std::size_t>(1, left / 4);
  }
}

json actionlog_diag(std::string area, json context) {
  Facts facts;
  facts.gpu = gpu_text(gpu_info());
  facts.os = os_string();
  facts.cpu = cpuinfo::info();
  facts.mem_bytes = mem_total_bytes();
  facts.tz_minutes = tz_minutes();
  return diag_json(area, context, facts, snapshot());
}

}  // namespace actionlog
