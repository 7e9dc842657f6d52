/*
 * Keeps one cancel token per key and lets cancellable settle each run once, by its result or by
 * cancellation. start_id replaces the key's entry, and the sequence number tells an old run from
 * the one that took its place. The registry's mutex is not held while a token is being cancelled.
 */
#include "src/core/abort.h"

#include <memory>

std::pair<std::uint64_t, rt::CancelToken> Aborts::start_id(const std::string& key) {
  std::uint64_t seq = aborts::SEQUENCE.fetch_add(1);
  rt::CancelToken token;
  rt::CancelToken old;
  bool had_old = false;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) {
      old = it->second.second;
      had_old = true;
      it->second = {seq, token};
    } else {
      map_.emplace(key, std::make_pair(seq, token));
    }
  }
  // Cancelled outside the lock: the old run's cancel callbacks may call back into the registry.
  if (had_old) old.cancel();
  return {seq, token};
}

void Aborts::done(const std::string& key) {
  std::lock_guard lock(mu_);
  map_.erase(key);
}

void Aborts::done_own(const std::string& key, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  // When run 2 has replaced run 1, run 1 settles with number 1, finds 2 in the entry and leaves it
  // alone.
  if (it != map_.end() && it->second.first == seq) map_.erase(it);
}

bool Aborts::cancel(const std::string& key) {
  rt::CancelToken token;
  {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    token = it->second.second;
  }
  // Cancelled after the lock is released: settle calls done_own, which takes the same
  // non-recursive mutex and removes the entry.
  token.cancel();
  return true;
}

bool Aborts::cancelled(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  return it != map_.end() && it->second.second.cancelled();
}

namespace aborts {

bool abort_job(Aborts& aborts, std::string key) { return aborts.cancel(key); }

void cancellable(Aborts& aborts, const std::string& key, Work work, Done done) {
  if (key.empty()) {
    // This token is in no entry, so abort_job cannot reach the run.
    work(rt::CancelToken{}, std::move(done));
    return;
  }
  auto [seq, token] = aborts.start_id(key);
  struct Race {
    std::atomic<bool> settled{false};
    Done done;
  };
  auto race = std::make_shared<Race>();
  race->done = std::move(done);
  auto settle = [race, &aborts, key, seq](shell::Reply reply) {
    if (race->settled.exchange(true)) return;
    // Released before done is called, so done can start a new run under the same key without
    // cancelling this one.
    aborts.done_own(key, seq);
    race->done(std::move(reply));
  };
  // The token is looked at first: a cancelled run never reports the work's result.
  token.on_cancel([settle] { settle(shell::Reply::error(std::string(CANCELLED))); });
  work(token, [settle, token](shell::Reply reply) {
    if (token.cancelled()) reply = shell::Reply::error(std::string(CANCELLED));
    settle(std::move(reply));
  });
}

}  // namespace aborts
