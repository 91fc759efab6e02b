// The billing SDK library loaded at run time from one file.
//
// Threads: any; nothing throws.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/library.h"
#include "service/adapters/extend_sdk_library.h"

class LoadedExtendSdk final : public ExtendSdkLibrary {
 public:
  // The library's file name on this system: libExtendSDK.so, ExtendSDK.dll.
  static std::string fileName() { return platform::SharedLibraryFileName("ExtendSDK"); }

  // file: an absolute path, loaded by the first bind that succeeds.
  explicit LoadedExtendSdk(std::filesystem::path file);
  // Unloads the library: only once none of its threads can run any more.
  ~LoadedExtendSdk() override = default;
  LoadedExtendSdk(const LoadedExtendSdk&) = delete;
  LoadedExtendSdk& operator=(const LoadedExtendSdk&) = delete;

  const ExtendSdkEntry* bind() override;
  const ExtendSdkEntry* bound() const override { return mBound.load(); }
  // Loads the library and finds its four functions as bind() does, without
  // logging; false with the reason. The entry is not kept.
  bool probe(std::string* reason);
  const std::filesystem::path& file() const { return mFile; }

 private:
  bool load(std::string* reason);  // mLock held

  std::mutex mLock;
  const std::filesystem::path mFile;
  platform::SharedLibrary mLibrary;
  ExtendSdkEntry mEntry;
  std::atomic<const ExtendSdkEntry*> mBound{nullptr};
};
