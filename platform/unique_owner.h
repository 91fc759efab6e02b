// One move-only owner for the system's handles: a file descriptor, a
// Windows kernel object handle, a socket. It closes what it holds exactly
// once (at reset or destruction); a move hands the handle over and leaves
// the source empty. Traits name the handle type, its empty value, which
// values count as held and how one is closed (the closes are defined beside
// their users: descriptors and handles in the markers' sources, sockets in
// the socket ones). One owner; not thread-safe.
#pragma once

#include <cstdint>

namespace platform {

template <class Traits>
class UniqueOwner final {
 public:
  using Value = typename Traits::Value;

  UniqueOwner() = default;
  explicit UniqueOwner(Value value) : mValue(value) {}
  ~UniqueOwner() { reset(); }
  UniqueOwner(UniqueOwner&& other) noexcept : mValue(other.release()) {}
  UniqueOwner& operator=(UniqueOwner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueOwner(const UniqueOwner&) = delete;
  UniqueOwner& operator=(const UniqueOwner&) = delete;

  Value get() const { return mValue; }
  bool valid() const { return Traits::valid(mValue); }
  Value release() {
    const Value value = mValue;
    mValue = Traits::kNone;
    return value;
  }
  // Closes the handle held, if any, and holds value instead.
  void reset(Value value = Traits::kNone) {
    if (Traits::valid(mValue)) Traits::close(mValue);
    mValue = value;
  }

 private:
  Value mValue = Traits::kNone;
};

// A file descriptor (of the C runtime on Windows); negative when none.
struct FdTraits {
  using Value = int;
  static constexpr Value kNone = -1;
  static bool valid(Value fd) { return fd >= 0; }
  static void close(Value fd);
};
using UniqueFd = UniqueOwner<FdTraits>;

#ifdef _WIN32
// A Windows kernel object handle (a HANDLE); null when none. The invalid
// handle value some calls return counts as held but is never closed.
struct HandleTraits {
  using Value = void*;
  static constexpr Value kNone = nullptr;
  static bool valid(Value handle) { return handle != nullptr; }
  static void close(Value handle);
};
using UniqueHandle = UniqueOwner<HandleTraits>;
#endif

// A socket as the system names it: a descriptor on POSIX, a SOCKET (an
// unsigned pointer-sized handle) on Windows; kNoSocket is the invalid one.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

// A socket; kNoSocket when none (on POSIX another negative number counts as
// held but is never closed).
struct SocketTraits {
  using Value = SocketHandle;
  static constexpr Value kNone = kNoSocket;
  static bool valid(Value socket) { return socket != kNoSocket; }
  static void close(Value socket);
};
using UniqueSocket = UniqueOwner<SocketTraits>;

}  // namespace platform
