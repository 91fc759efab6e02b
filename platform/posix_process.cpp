// Process-level facilities: thread names, the heap.
#include "platform/process.h"

#include <malloc.h>
#include <pthread.h>

namespace platform {

void NameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KQ_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KQ_SANITIZER_ALLOCATOR 1
#endif

bool LimitHeapArenas(int arenas) {
#if defined(__GLIBC__) && !defined(KQ_SANITIZER_ALLOCATOR)
  return mallopt(M_ARENA_MAX, arenas) == 1;
#else
  // A sanitizer's allocator replaces glibc's and refuses its settings.
  (void)arenas;
  return true;
#endif
}

void ReturnFreeHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace platform
