// Test-only exports of our stand-in libExtendSDK.so. The service never calls
// them; tests that load the library use them to see how it was driven.
// Times are std::chrono::steady_clock readings in nanoseconds since that
// clock's epoch, so they compare with steady_clock::now() in the same process.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Times of every Extend_SDK_DisConn / Extend_SDK_Uninit call since the load
// or the last reset, oldest first: up to capacity are copied into times; the
// result is how many were recorded.
std::size_t ExtendStub_DisConnTimes(std::int64_t* times, std::size_t capacity);
std::size_t ExtendStub_UninitTimes(std::int64_t* times, std::size_t capacity);
// How many Extend_SDK_Init calls were recorded.
std::size_t ExtendStub_InitCount();
// The last Init record's access key and address as UTF-8, NUL-terminated and
// cut to fit, and its port. False (nothing written) before any Init.
bool ExtendStub_LastInit(char* key, std::size_t keyCapacity, char* address,
                         std::size_t addressCapacity, std::uint16_t* port);
// Forgets every record above.
void ExtendStub_ResetRecords();

}  // extern "C"
