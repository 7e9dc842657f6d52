#pragma once
// The program's way in for every call: the origin check, the hang watch and the command table.

#include <span>
#include <string>
#include <string_view>

#include "src/core/dispatch.h"

namespace lib {

// The shell's way in: the origin check, then invoke_entry; a name nobody takes is refused.
void handle_call(CallRequest&& request);
// Registers the call with the hang watchdog and hands it to the dispatcher. False: not a command
// of the program (the request is then left untouched for the caller to refuse).
bool invoke_entry(CallRequest&& request);
bool command_dispatcher(CallRequest&& request);

// Exact lookup: length first, then the bytes; allocates nothing, takes no lock.
const Row* find_command(std::string_view name);
std::span<const Row> command_rows();

// In-process call for tests and --invoke: posts the call to the main thread and waits for its
// answer. Must not be called on the main thread.
Reply invoke(std::string name, shell::Payload payload = json::object(), shell::Headers headers = {},
             std::string origin = {});

}  // namespace lib
