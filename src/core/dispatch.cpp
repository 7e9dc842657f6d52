/*
 * Runs a row's invoker directly for synchronous rows and as a pool task for the others, and words
 * two refusals.
 */
#include "src/core/dispatch.h"

#include <memory>

#include "src/core/runtime.h"

namespace lib {

std::string not_found_text(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not found");
  return out;
}

std::string not_allowed_text(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not allowed by ACL");
  return out;
}

void dispatch_row(const Row& row, CallRequest&& request) {
  if (row.kind == Kind::Sync) {
    row.invoke(std::move(request));
    return;
  }
  // Sharing the request keeps the closure copyable; the invoker moves it out, so the closure
  // serves one run.
  auto task = std::make_shared<CallRequest>(std::move(request));
  Invoker invoke = row.invoke;
  auto run = [task, invoke] { invoke(std::move(*task)); };
  if (row.pool == Pool::Blocking)
    rt::spawn_blocking(std::move(run));
  else
    rt::spawn(std::move(run));
}

}  // namespace lib
