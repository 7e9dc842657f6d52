#pragma once
// The upload job: one outgoing version or answer worked off step by step (preparation wait,
// thread, declaration, grant, put, commit, finish), each step's result recorded in the journal
// before the next, so a run cut short resumes where it stood.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/net/http.h"
#include "src/review/api.h"
#include "src/review/engine.h"
#include "src/review/loop.h"
#include "src/review/records.h"

namespace fb {
namespace engine {

// One copy of every file's upload slot, in file order, and whether the job is an answer.
struct UpView {
  std::vector<UpFile> targets;
  bool answer = false;
};
UpView up_view(const UpJob& job);

// Matches the declaration's grants to the job's files (by `index`, else by position; one grant
// per file; a given SHA-256 must be the file's) and fills every slot; "upload_mismatch" with
// nothing changed otherwise.
std::expected<void, FbError> apply_uploads(UpJob& job, const std::vector<Upload>& uploads);

// A grant's address and headers as they may be used: https only, the host checked after
// resolution (public addresses, or a host the test network maps) with the connection pinned
// there, header names tokens and values without CR, LF or NUL, and the headers that would speak
// for this program or reshape the request dropped. "upload:bad_grant" otherwise.
struct CheckedGrant {
  std::string pin;  // CURLOPT_RESOLVE entry; empty for a numeric host
  std::vector<std::pair<std::string, std::string>> headers;
};
std::expected<CheckedGrant, FbError> check_grant(const UpFile& up);
// The address part of that rule, for any file address the service hands out: the pin (empty
// for a numeric host), or `refusal`.
std::expected<std::string, FbError> check_address(const std::string& url, std::string_view refusal);

// The declaration step: the version, re-upload or answer declared under its idempotency key and
// the grants stored in the job.
std::expected<void, FbError> declare_upload(const FbCtx& ctx, const UpJob& job);

// What a put reports progress against, in memory only.
struct UpProgress {
  std::uint64_t total = 0;  // all of the job's files
  std::uint64_t base = 0;   // the files done when the put started
  std::uint64_t last = UINT64_MAX;
  const FbCtx* ctx = nullptr;
  std::string job;
  std::string session;
};
// "progress" whenever the job's whole percentage changes (100 for a job of no bytes).
void up_progress(UpProgress& progress, std::uint64_t sent);

// How long a put may go without a byte on the wire (the reply's wait counted alike), on the
// waits' clock.
inline constexpr std::chrono::seconds STALL_LIMIT{45};
// The whole send.
inline constexpr std::chrono::seconds PUT_TIMEOUT{7200};
// The storage's refusals in a row after which a file fails the job for good.
inline constexpr std::uint32_t REFUSALS_LASTING = 8;

// The put step for the file whose slot carries the file id.
std::expected<void, FbError> put_file(const FbCtx& ctx, const UpJob& job, std::int64_t file_id);

// The whole job, until it is done, fails, or is gone.
Outcome run_upload(const FbCtx& ctx, const std::string& id);

}  // namespace engine

}  // namespace fb
