/*
 * Carries a command request from its arrival to the code that answers it. handle_call passes
 * plugin commands to the shell, refuses other origins, then enters the dispatcher, which runs sync
 * rows in place and hands the rest to the runtime. The answer travels back through the request's
 * responder. invoke wraps this path for a caller that wants to block: it posts the request to the
 * main loop and waits on a future.
 */
#include "src/lib/dispatch.h"

#include <future>
#include <memory>

#include "shell/plugins.h"
#include "shell/runtime.h"
#include "src/hangwatch.h"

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

bool command_dispatcher(CallRequest&& request) {
  const Row* row = find_command(request.name);
  if (!row) return false;
  if (row->kind == Kind::Sync) {
    row->invoke(std::move(request));
    return true;
  }
  // Shared ownership keeps the closure copyable. The task must run once, because the call moves
  // the request out.
  auto task = std::make_shared<CallRequest>(std::move(request));
  Invoker invoke = row->invoke;
  auto run = [task, invoke] { invoke(std::move(*task)); };
  if (row->pool == Pool::Blocking) rt::spawn_blocking(std::move(run));
  else rt::spawn(std::move(run));
  return true;
}

bool invoke_entry(CallRequest&& request) {
  // The guard lives until the dispatcher returns: a sync command's whole run, but only the
  // hand-over of a pooled one.
  auto guard = hangwatch::enter_cmd(request.name);
  return command_dispatcher(std::move(request));
}

void handle_call(CallRequest&& request) {
  // Shell and plugin commands are judged by the permission authority, with the window too.
  if (request.name.starts_with("plugin:")) {
    shell::handle_plugin_call(current_app(), std::move(request));
    return;
  }
  if (!current_app().is_local_origin(request.origin)) {
    request.responder.respond(Reply::error(not_allowed_text(request.name)));
    return;
  }
  // The dispatcher leaves a request it does not take untouched, and the answer channel is shared,
  // so the refusal can still be given here.
  Responder answer = request.responder;
  if (!invoke_entry(std::move(request)))
    answer.respond(Reply::error(not_found_text(request.name)));  // NOLINT(bugprone-use-after-move)
}

Reply invoke(std::string name, shell::Payload payload, shell::Headers headers, std::string origin) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  auto request = std::make_shared<CallRequest>();
  request->name = std::move(name);
  request->payload = std::move(payload);
  request->headers = std::move(headers);
  request->origin = std::move(origin);
  // Answer once: a second set_value on the same promise throws.
  request->responder = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
  bool posted = current_app().shell().run_on_main([request] { handle_call(std::move(*request)); });
  if (!posted) return Reply::error("приложение завершает работу");
  return future.get();
}

}  // namespace lib
