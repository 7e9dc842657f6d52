#pragma once
// Consent for telemetry and crash reports, the scrubbing of report texts, crash reports with
// the stage text, and the panic hook that writes a report when the process dies.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lib {
class App;
}

namespace telemetry {

// Whole seconds since the Unix epoch on the wall clock; 0 before the epoch.
std::int64_t now_secs();
// The application data folder, created with its parents; none when it cannot be had.
std::optional<std::filesystem::path> data_dir(lib::App& app);
std::optional<std::filesystem::path> crash_path(lib::App& app);

// Usage telemetry may be collected and sent.
bool collecting();
// Crash reports may be made and sent.
bool reporting();

// What the two consent tests read from the legal state.
struct Consent {
  std::optional<std::string> accepted;  // version of the accepted "consent_telemetry"
  std::optional<std::string> current;   // the server's version of it, when it named one
  std::optional<bool> crash_anon;       // unset reads as on
};
// The consent fields of legal.json text; an unusable file gives the empty state.
Consent read_consent(std::string_view legal_json);
bool collecting_under(const Consent& consent);
bool reporting_under(const Consent& consent);
// Replaces the consent; the terms module hands its state over after each save. Without a call,
// the first consent test reads legal.json in the application data folder.
void set_consent(Consent consent);
// Replaces the consent with the one in that file.
void load_consent(const std::filesystem::path& legal_json);

// Tests: runs fn while holding the lock of the consent state.
void with_consent_lock_for_test(const std::function<void()>& fn);

// A report text without file paths, addresses of the program's files, queries and fragments of
// web addresses, credentials in them and the login name.
// Secrets of this run (the bridge token) are masked as well, wherever they appear.
std::string scrub(std::string_view text);
void add_secret(std::string secret);

// The phase of the run that every report names: "при запуске", "в работе", "при выходе".
void set_stage(std::string_view stage);
std::string stage();

// The terminate handler and the fatal-signal handlers (SIGSEGV, SIGABRT, SIGBUS, SIGFPE) that
// write a crash report before the process dies. Once per process; later calls do nothing.
void install_panic_hook(lib::App& app);

// Page command: a crash report of the page's own.
std::nullptr_t telemetry_crash(lib::App& app, std::string error_type, std::string message);

// The first `max` characters (Unicode scalar values) of a text.
std::string cut_chars(std::string_view text, std::size_t max);
// ASCII letters, digits and "_" of an error type, lower-cased, at most 32; "unknown" for none.
std::string short_type(std::string_view error_type);

}  // namespace telemetry

// Makes a crash report unless reporting is off or one is pending. Never fails; any thread.
void write_crash_report(lib::App& app, std::string_view error_type, std::string_view message);
