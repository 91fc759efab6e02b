/*
 * Obtains the billing SDK's four functions, either from symbols already linked into the running
 * program or from a shared library in the program's folder. bind() and probe() both go through
 * load(), which fills mEntry while mLock is held. A successful bind() then publishes the address
 * of mEntry through mBound, which bound() reads without the lock, and from then on the library
 * stays loaded. The two functions at the end try the linked symbols first and the file second.
 */
#include "service/adapters/extend_sdk_loaded.h"

#include <optional>

#include "common/logger.h"
#include "platform/library.h"
#include "platform/program.h"

namespace {

template <typename Lookup, typename Function>
bool Take(const Lookup& lookup, const char* name, Function* function) {
  void* address = lookup(name);
  *function = reinterpret_cast<Function>(address);
  return address != nullptr;
}

// Looks the four functions up by name; the first name not found, or null.
template <typename Lookup>
const char* FillEntry(ExtendSdkEntry* entry, const Lookup& lookup) {
  // Lookups stop at the first miss. If ExtOperation is absent, init is set, operation is null, and
  // disconnect and uninit are not written.
  if (!Take(lookup, "Extend_SDK_Init", &entry->init)) return "Extend_SDK_Init";
  if (!Take(lookup, "ExtOperation", &entry->operation)) return "ExtOperation";
  if (!Take(lookup, "Extend_SDK_DisConn", &entry->disconnect)) return "Extend_SDK_DisConn";
  if (!Take(lookup, "Extend_SDK_Uninit", &entry->uninit)) return "Extend_SDK_Uninit";
  return nullptr;
}

// A program linked against the library (our tests are) has its functions
// already; the service program is not.
std::optional<ExtendSdkEntry> LinkedEntry() {
  ExtendSdkEntry entry;
  // One missing function is enough to count the program as not linked.
  if (FillEntry(&entry, [](const char* name) { return platform::LinkedSymbol(name); }) != nullptr) {
    return std::nullopt;
  }
  return entry;
}

}  // namespace

LoadedExtendSdk::LoadedExtendSdk(std::filesystem::path file) : mFile(std::move(file)) {}

const ExtendSdkEntry* LoadedExtendSdk::bind() {
  std::lock_guard<std::mutex> hold(mLock);
  if (const ExtendSdkEntry* entry = mBound.load()) return entry;
  std::string reason;
  // A failure is not remembered: mBound stays null, so the next call tries the file again.
  if (!load(&reason)) {
    LogMessage(Error, "charge adapter[extend] cannot load the SDK library {}: {}; the platform stays down.",
               mFile.string(), reason);
    return nullptr;
  }
  // Set only after all four functions are filled in, because bound() readers take no lock.
  mBound = &mEntry;
  return &mEntry;
}

bool LoadedExtendSdk::load(std::string* reason) {
  if (!mLibrary.open(mFile, reason)) return false;
  std::string unused;
  const char* missing = FillEntry(&mEntry, [this, &unused](const char* name) {
    return mLibrary.symbol(name, &unused);
  });
  if (missing == nullptr) return true;
  *reason = std::string("it has no function ") + missing;
  mLibrary.close();
  return false;
}

bool LoadedExtendSdk::probe(std::string* reason) {
  std::lock_guard<std::mutex> hold(mLock);
  // Returning here keeps a bound library away from the close() below, which would leave callers
  // with pointers into unloaded code.
  if (mBound.load() != nullptr) return true;
  const bool loaded = load(reason);
  mLibrary.close();
  return loaded;
}

ExtendSdkLibrary& ProcessExtendSdkLibrary() {
  // Built once, on the first call, and never deleted, so the reference and the bound functions
  // stay usable until the process ends.
  static ExtendSdkLibrary* const library = []() -> ExtendSdkLibrary* {
    if (const auto linked = LinkedEntry()) return new LinkedExtendSdk(*linked);
    return new LoadedExtendSdk(platform::ProgramFile().parent_path() / LoadedExtendSdk::fileName());
  }();
  return *library;
}

ExtendSdkProbe ProbeExtendSdkLibrary() {
  if (LinkedEntry()) return {true, "linked with the program", ""};
  LoadedExtendSdk library(platform::ProgramFile().parent_path() / LoadedExtendSdk::fileName());
  ExtendSdkProbe probe;
  probe.source = library.file().string();
  probe.usable = library.probe(&probe.reason);
  return probe;
}
