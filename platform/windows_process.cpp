// Process-level facilities: thread names, the heap.
#include <windows.h>

#include <malloc.h>

#include <string>

#include "platform/process.h"

namespace platform {

void NameThisThread(const std::string& name) {
  // Windows 10 1607 and later; looked up so that older systems still start.
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const FARPROC found = GetProcAddress(kernel, "SetThreadDescription");
  if (found == nullptr) return;
  const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void (*)()>(found));
  const std::string cut = name.substr(0, 15);
  describe(GetCurrentThread(), std::wstring(cut.begin(), cut.end()).c_str());
}

bool LimitHeapArenas(int) {
  // One low-fragmentation heap for all threads: nothing to limit.
  return true;
}

void ReturnFreeHeap() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace platform
