/*
 * Chooses the form in which a call's reply goes out. Text already written is sent as it is, a
 * suitable string goes as plain UTF-8 when the caller asked for that, and the rest becomes JSON.
 * The result of accepts_plain_text is meant for the plain argument of answer_body, which then
 * tests the value itself with plain_text_of.
 */
#include "src/faces/answers.h"

#include <strings.h>

#include "src/core/json_write.h"
#include "src/core/text.h"

namespace shell {

bool accepts_plain_text(std::string_view accept) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  };
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    std::size_t semi = range.find(';');
    // Only the exact type counts, in either case; a wildcard range does not ask for plain text.
    if (!same(trim(range.substr(0, semi)), "text/plain")) continue;
    // A weight of zero says "not this one".
    bool refused = false;
    // q=0 and q=0.000 refuse, q=0.5 does not; after a refusal the later ranges still decide.
    while (semi != std::string_view::npos) {
      range.remove_prefix(semi + 1);
      semi = range.find(';');
      const std::string_view param = trim(range.substr(0, semi));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
        refused = param.substr(2).find_first_not_of("0.") == std::string_view::npos;
    }
    if (!refused) return true;
  }
  return false;
}

const std::string* plain_text_of(const Reply& reply) {
  if (!reply.ok || reply.written || !reply.value.is_string()) return nullptr;
  const std::string& text = reply.value.get_ref<const std::string&>();
  // A reader's UTF-8 decoding drops a leading byte order mark, which the JSON string keeps.
  if (text.starts_with("\xEF\xBB\xBF")) return nullptr;
  return text::is_valid_utf8(text) ? &text : nullptr;
}

std::string answer_json(const json& value) {
  return jsonx::write_compact(value, jsonx::NonAscii::EscapeWhileShort);
}

AnswerBody answer_body(Reply& reply, bool plain) {
  AnswerBody a;
  if (reply.written) {
    // Goes out with the defaults, status 200 and JSON, without a look at reply.ok.
    a.body = reply.written->text;
    return a;
  }
  if (plain && plain_text_of(reply)) {
    a.type = PLAIN_TEXT_TYPE;
    // Moved rather than copied, so the reply's value must not be read afterwards.
    a.owned = std::move(reply.value.get_ref<std::string&>());
  } else {
    a.status = reply.ok ? 200 : 400;
    a.owned = answer_json(reply.value);
  }
  a.body = a.owned;
  return a;
}

}  // namespace shell
