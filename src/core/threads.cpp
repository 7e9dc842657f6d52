#include "src/core/threads.h"

#include <mimalloc.h>
#include <pthread.h>

#include <memory>
#include <new>

namespace threads {
namespace {

void* run_body(void* p) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(p));
  (*body)();
  return nullptr;
}

// The thread's handle, or nothing; body is run by the thread, or given back to be freed.
bool create(std::size_t stack_bytes, std::function<void()>* body, pthread_t& thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  const int rc = pthread_create(&thread, &attr, &run_body, body);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

}  // namespace

bool start_detached(std::size_t stack_bytes, std::function<void()> body) {
  auto* held = new (std::nothrow) std::function<void()>;
  if (!held) return false;
  *held = std::move(body);  // a move: the callable's storage is taken over, not copied
  pthread_t thread;
  if (!create(stack_bytes, held, thread)) {
    delete held;
    return false;
  }
  pthread_detach(thread);
  return true;
}

bool run_on_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  auto* held = new (std::nothrow) std::function<void()>;
  if (!held) return false;
  try {
    *held = body;
  } catch (const std::bad_alloc&) {
    delete held;
    return false;
  }
  pthread_t thread;
  if (!create(stack_bytes, held, thread)) {
    delete held;
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

void release_idle_memory() {
  mi_heap_collect(mi_heap_get_default(), false);
}

}  // namespace threads
