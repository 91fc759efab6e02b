// The boundary to the billing platform's SDK library (libExtendSDK.so, found
// beside the program). Four functions with C linkage; the init record keeps
// the library's exact byte layout.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Called by the library whenever its connection state changes, from any
// thread, at any time after Extend_SDK_Init; true = connected.
typedef void (*ExtendStatusCallback)(bool connected);

// The outcome of one ExtOperation, called exactly once on any thread: code 0
// with the answer as JSON text, or a failure code (text may be null).
typedef void (*ExtOperationCallback)(std::uint32_t code, const char* text, void* user);

struct ExtendInitRecord {
  char16_t accessKey[100];  // NUL-terminated
  char16_t address[64];     // NUL-terminated billing server address
  std::uint16_t port;       // always 11138
  std::uint8_t padding[6];
  ExtendStatusCallback statusCallback;
};

// The record lives only during the call; the library keeps what it needs.
int Extend_SDK_Init(const ExtendInitRecord* record);
// request: {"type":n,"data":{...}}, copied during the call. Returns at once.
int ExtOperation(const char* request, ExtOperationCallback callback, void* user,
                 std::int32_t timeoutMs);
int Extend_SDK_DisConn();
int Extend_SDK_Uninit();

}  // extern "C"

static_assert(offsetof(ExtendInitRecord, accessKey) == 0, "init record layout");
static_assert(offsetof(ExtendInitRecord, address) == 200, "init record layout");
static_assert(offsetof(ExtendInitRecord, port) == 328, "init record layout");
static_assert(offsetof(ExtendInitRecord, padding) == 330, "init record layout");
static_assert(offsetof(ExtendInitRecord, statusCallback) == 336, "init record layout");
static_assert(sizeof(ExtendInitRecord) == 344, "init record layout");

// Failure codes of the library itself.
inline constexpr std::uint32_t kExtendNotConnected = 0x50000000;
inline constexpr std::uint32_t kExtendTimedOut = 0x50000001;
inline constexpr std::uint16_t kExtendServerPort = 11138;
