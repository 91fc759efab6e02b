// Windows: the program is linked against the library's import library, so
// its functions are there from the start.
#include "service/adapters/extend_sdk_library.h"

ExtendSdkLibrary& ProcessExtendSdkLibrary() {
  static LinkedExtendSdk library(
      ExtendSdkEntry{&Extend_SDK_Init, &ExtOperation, &Extend_SDK_DisConn, &Extend_SDK_Uninit});
  return library;
}

ExtendSdkProbe ProbeExtendSdkLibrary() { return {true, "linked with the program", ""}; }
