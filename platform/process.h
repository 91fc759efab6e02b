// Settings of the running process that the service makes once or now and
// then: the names of its threads and the heap allocator's arenas. POSIX in
// posix_process.cpp, Windows in windows_process.cpp.
#pragma once

#include <string>

namespace platform {

// Names the calling thread for the system's tools (ps -L, top -H, /proc; a
// debugger's thread list on Windows); names are cut to 15 bytes. Nothing
// happens where names are not kept.
void NameThisThread(const std::string& name);

// The heap allocator keeps at most `arenas` arenas however many threads
// allocate: each arena holds freed memory of its own, so one per thread
// lets a long-running process grow with its thread count. Call once at
// start, before any thread. False only where the allocator refused the
// setting; true where it has no such setting to refuse (another C library,
// a sanitizer's allocator, Windows' heap), which keeps its own rule.
bool LimitHeapArenas(int arenas);
// Hands the heap's free pages back to the system, from every arena. Any
// thread; it takes the arenas' locks one by one, a few milliseconds at most
// for a small heap. Nothing happens where the allocator cannot.
void ReturnFreeHeap();

}  // namespace platform
