#include "src/app/call.h"

#include <future>
#include <memory>

#include "src/app/plugins.h"
#include "src/diag/hangwatch.h"

namespace lib {

bool command_dispatcher(CallRequest&& request) {
  const Row* row = find_command(request.name);
  if (!row) return false;
  dispatch_row(*row, std::move(request));
  return true;
}

bool invoke_entry(CallRequest&& request) {
  auto guard = hangwatch::enter_cmd(request.name);
  return command_dispatcher(std::move(request));
}

void handle_call(CallRequest&& request) {
  // Shell and plugin commands are judged by the permission authority, with the window too.
  if (request.name.starts_with("plugin:")) {
    if (auto read = request.payload.read_text(); !read) {
      request.responder.respond(Reply::error(read.error()));
      return;
    }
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
  request->responder = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
  bool posted = current_app().shell().run_on_main([request] { handle_call(std::move(*request)); });
  if (!posted) return Reply::error("приложение завершает работу");
  Reply r = future.get();
  // Callers in the process read the value; the written text stays beside it.
  if (r.written) r.value = json::parse(r.written->text);
  return r;
}

}  // namespace lib
