/*
 * Carries a call and its single reply: headers matched without regard to case, a payload whose
 * text is parsed on demand, and a responder whose copies share one slot.
 */
#include "shell/ipc.h"

#include <strings.h>

namespace shell {

void Headers::add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

const std::string* Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

bool Payload::read_text() {
  if (!is_text()) return true;
  json parsed = json::parse(as_text(), nullptr, false);
  if (parsed.is_discarded()) return false;
  data = std::move(parsed);
  return true;
}

Responder::Responder(Sink sink) : slot_(std::make_shared<Slot>()) { slot_->sink = std::move(sink); }

bool Responder::respond(Reply reply) const {
  // The exchange lets the first of several racing callers through; the others get false.
  if (!slot_ || slot_->done.exchange(true)) return false;
  if (slot_->sink) slot_->sink(std::move(reply));
  return true;
}

bool Responder::answered() const { return slot_ && slot_->done.load(); }

Responder::Slot::~Slot() {
  // Reached when the slot's last owner goes, so a caller waiting for the reply gets an error
  // instead of hanging.
  if (!done.exchange(true) && sink) sink(Reply::error("команда завершилась без ответа"));
}

}  // namespace shell
