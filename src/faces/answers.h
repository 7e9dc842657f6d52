#pragma once
// How the faces send an answer: the choices both of them make alike.

#include <string>
#include <string_view>

#include "src/shell/ipc.h"

namespace shell {

// A call whose Accept header names text/plain takes a text answer as its own UTF-8 bytes rather
// than as a JSON string: a document read as text is then neither escaped here nor parsed once
// more by the page. Every other answer, errors included, stays JSON.
inline constexpr const char* PLAIN_TEXT_TYPE = "text/plain; charset=utf-8";
bool accepts_plain_text(std::string_view accept);
// The text a successful answer sends as plain text: its value when that is a text of valid
// UTF-8 that does not begin with a byte order mark, else null.
const std::string* plain_text_of(const Reply& reply);

// A value as the faces write answers and events: in ASCII, which a browser takes in several times
// faster, unless that makes it much longer.
std::string answer_json(const json& value);

// What a face sends for a call's reply: a written answer as it is, a text asked for as plain text
// (taken out of the reply), else the value as JSON. `body` may point into the reply's written
// text, so the reply outlives it.
struct AnswerBody {
  int status = 200;
  const char* type = "application/json";
  std::string owned;
  std::string_view body;
};
AnswerBody answer_body(Reply& reply, bool plain);

}  // namespace shell
