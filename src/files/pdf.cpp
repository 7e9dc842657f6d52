#include "src/files/pdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "src/core/runtime.h"
#include "src/files/files.h"
#include "src/core/app.h"
#include "src/core/text.h"
#include "src/platform/desktop_module.h"
#include "src/store/storage.h"

namespace pdf {
namespace {

namespace fs = std::filesystem;

constexpr const char* BROKEN_TEXT = "печать оборвалась";
constexpr const char* LOOP_CLOSED = "главный цикл больше не принимает задачи";

// Milliseconds of the wall clock, never the same twice in one process: the stamp names the
// source file, the temporary PDF and the window of one call.
std::string next_stamp() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = text::now_ms();
  std::uint64_t prev = last.load();
  std::uint64_t stamp;
  do {
    stamp = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, stamp));
  return std::to_string(stamp);
}

struct Call {
  shell::Responder reply;
  fs::path source;  // the HTML as sent
  fs::path part;    // where the print operation writes
  fs::path out;     // the PDF the page gets
  void remove_temporaries() const {
    std::error_code ec;
    fs::remove(source, ec);
    fs::remove(part, ec);
  }
  void fail(std::string text) const {
    remove_temporaries();
    reply.respond(shell::Reply::error(std::move(text)));
  }
};

void finish(const Call& call, const platform::PrintOutcome& outcome) {
  using Kind = platform::PrintOutcome::Kind;
  if (outcome.kind == Kind::TimedOut) return call.fail(TIMEOUT_TEXT);
  if (outcome.kind == Kind::Failed)
    return call.fail(outcome.message.empty() ? NO_PDF_TEXT : outcome.message);
  auto bytes = storage::read_if_readable(call.part);
  if (!bytes) return call.fail(NO_PDF_TEXT);
  if (bytes->empty()) return call.fail(EMPTY_PDF_TEXT);
  // Only a finished print replaces an older PDF of the same name.
  if (auto w = storage::atomic_write(call.out, *bytes, {}, storage::Rights::Shared); !w)
    return call.fail(PDF_WRITE_TEXT + w.error());
  call.remove_temporaries();
  call.reply.respond(shell::Reply::value_of(storage::path_text(call.out)));
}

// Answers "печать оборвалась" when the print is dropped without an outcome (the loop ended first).
struct Pending {
  std::shared_ptr<Call> call;
  bool delivered = false;
  ~Pending() {
    if (!delivered) call->fail(BROKEN_TEXT);
  }
};

void prepare_and_print(shell::Responder reply, lib::App& app, const std::string& html,
                       const std::string& name) {
  auto dir = export_dir(app);
  if (!dir) {
    reply.respond(shell::Reply::error(dir.error()));
    return;
  }
  const std::string stamp = next_stamp();
  auto call = std::make_shared<Call>();
  call->reply = reply;
  call->source = *dir / ("print-" + stamp + ".html");
  call->part = *dir / (".print-" + stamp + ".pdf.part");
  call->out = *dir / (safe_name(name) + ".pdf");
  if (int err = storage::plain_write(call->source, html)) {
    reply.respond(shell::Reply::error(SOURCE_WRITE_TEXT + storage::os_error(err)));
    return;
  }
  std::string url = file_url(call->source);
  if (url.empty()) return call->fail(NO_URL_TEXT);

  platform::PrintJob job;
  // Test seam, off unless set: VORN_PRINT_LOAD_WAIT_MS=<ms> stands in for the wait for the page's
  // load, so tests on a busy machine never print a page that had not finished loading.
  if (const char* v = std::getenv("VORN_PRINT_LOAD_WAIT_MS"); v && *v) {
    long ms = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
    if (ec == std::errc() && *end == '\0' && ms > 0) job.load_wait = std::chrono::milliseconds(ms);
  }
  job.source_url = url;
  job.pdf_path = call->part;
  job.label = "pdfprint" + stamp;
  job.title = "Печать";
  auto pending = std::make_shared<Pending>();
  pending->call = call;
  const platform::DesktopApi* desktop = platform::desktop_api();
  if (!desktop) {
    pending->delivered = true;
    return call->fail(NO_ENGINE_TEXT);
  }
  auto task = [desktop, job = std::move(job), pending]() mutable {
    std::function<void(platform::PrintOutcome)> done = [pending](platform::PrintOutcome outcome) {
      pending->delivered = true;
      rt::spawn_blocking(
          [call = pending->call, outcome = std::move(outcome)] { finish(*call, outcome); });
    };
    desktop->print_to_pdf(&job, &done);
  };
  // The desktop face owns GTK on the main thread; elsewhere a GTK thread of our own does.
  if (app.shell().face() == "gtk") {
    if (!app.shell().run_on_main(std::move(task))) {
      pending->delivered = true;
      call->fail(NO_ANSWER_TEXT + std::string(LOOP_CLOSED));
    }
  } else if (std::function<void()> posted = std::move(task); !desktop->gtk_thread_post(&posted)) {
    pending->delivered = true;
    call->fail(NO_ENGINE_TEXT);
  }
}

}  // namespace

std::expected<fs::path, std::string> export_dir(lib::App& app) {
  storage::AppConfig config = storage::read_config(app);
  if (!config.storage_root) return std::unexpected(std::string(storage::NO_ROOT_TEXT));
  fs::path dir = fs::path(*config.storage_root) / "files" / "_export";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(NO_EXPORT_DIR_TEXT + storage::os_error(ec.value()));
  return dir;
}

std::string safe_name(std::string_view name) {
  // Its own trim takes full stops off both ends, so the cleaning alone does.
  std::string cleaned = files::clean_file_name(name);
  std::string_view s = text::trim_unicode(cleaned);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s.empty() ? std::string("Документ") : std::string(s);
}

std::string file_url(const fs::path& path) {
  if (!path.is_absolute()) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.native()) {
    bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

void print_html_to_pdf(shell::Responder reply, lib::App& app, std::string html, std::string name) {
  rt::spawn_blocking([reply, &app, html = std::move(html), name = std::move(name)] {
    prepare_and_print(reply, app, html, name);
  });
}

}  // namespace pdf
