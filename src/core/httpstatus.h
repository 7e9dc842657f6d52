#pragma once
// The reason phrases of HTTP statuses, for every status line the program writes or logs.

#include <string>

namespace httpstatus {

// The standard phrase; "" (never null) for a status it does not know. Literals, so C interfaces
// may keep the pointer.
const char* reason_phrase(long status);
// The phrase, or "OK" / "Error" for a status without one, where a status line needs some text.
const char* reason_or_generic(long status);
// The number, a space and the phrase ("404 Not Found"), or "<unknown status code>" in place of a
// phrase it does not know: how a refusal names its status to the user.
std::string status_text(long status);

}  // namespace httpstatus
