#pragma once
// Threads with a stack of a chosen size: the many connection threads keep to a small one, so an
// idle connection costs little address space, and the configuration is built on a large one.

#include <cstddef>
#include <functional>

namespace threads {

// The stack of a thread that serves one connection: heads, answers and waits, no deep work.
inline constexpr std::size_t CONNECTION_STACK = std::size_t{256} << 10;

// Runs body on a new detached thread with a stack of stack_bytes. False, with body not run, when
// the system refuses the thread (no memory or address space for its stack); never throws.
bool start_detached(std::size_t stack_bytes, std::function<void()> body);

// Runs body on a new thread with a stack of stack_bytes and waits for it to end; false when the
// thread could not start.
bool run_on_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Gives the heap pages this thread holds but no longer uses back to the process's common store,
// so that a thread going on to wait (a kept-alive connection between requests) holds no heap
// space of its own; the next thread to allocate takes them from there.
void release_idle_memory();

}  // namespace threads
