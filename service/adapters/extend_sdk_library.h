// Where the billing SDK library's four functions come from. A program linked
// against the library (our tests) has them from the start; the service
// loads the library at run time, so that a machine without the vendor's
// library still runs the service for the other platforms.
//
// Threads: any; nothing throws.
#pragma once

#include <string>

#include "sdk/extend_sdk.h"

// The library's functions, as its header declares them.
struct ExtendSdkEntry {
  decltype(&Extend_SDK_Init) init = nullptr;
  decltype(&ExtOperation) operation = nullptr;
  decltype(&Extend_SDK_DisConn) disconnect = nullptr;
  decltype(&Extend_SDK_Uninit) uninit = nullptr;
};

class ExtendSdkLibrary {
 public:
  virtual ~ExtendSdkLibrary() = default;

  // The functions, loading the library when it is not yet; null, after one
  // Error line naming the library and why, while they cannot be had (the
  // billing platform then stays down). A later call tries again, so a
  // library put in place later counts at the next adapter start.
  virtual const ExtendSdkEntry* bind() = 0;
  // The functions once bound, else null; never loads.
  virtual const ExtendSdkEntry* bound() const = 0;
};

// Functions the program was linked with.
class LinkedExtendSdk final : public ExtendSdkLibrary {
 public:
  explicit LinkedExtendSdk(const ExtendSdkEntry& entry) : mEntry(entry) {}

  const ExtendSdkEntry* bind() override { return &mEntry; }
  const ExtendSdkEntry* bound() const override { return &mEntry; }

 private:
  const ExtendSdkEntry mEntry;
};

// The process's library, made on first use: the functions the program was
// linked with, else libExtendSDK.so (ExtendSDK.dll on Windows) in the folder
// of the program file itself. KQCHADAPTER_HOME never moves it: that setting says where the
// data is, not which code runs. Never destroyed, since a library thread may
// call back until the process ends.
ExtendSdkLibrary& ProcessExtendSdkLibrary();

// Whether the process's library can be had, without initialising it: what
// the adapter's start would bind (the library is loaded and unloaded again
// when it is not yet bound). Logs nothing; any thread.
struct ExtendSdkProbe {
  bool usable = false;
  std::string source;  // the library's file, or how the program has it
  std::string reason;  // why not, when not usable
};
ExtendSdkProbe ProbeExtendSdkLibrary();
