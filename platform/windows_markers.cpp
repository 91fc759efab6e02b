// The two markers as the system's named objects in the global namespace:
// the single-instance marker as a named file mapping of 8 bytes, the
// billing connection marker as a named manual-reset event. Both vanish with
// the last handle, so a crash never leaves one behind.
#include <windows.h>
#include <io.h>
#include <sddl.h>
#include <aclapi.h>

#include <cstring>
#include <vector>

#include "platform/markers.h"
#include "platform/unique_owner.h"

namespace platform {
namespace {

constexpr DWORD kSectionSize = 8;

std::wstring GlobalName(const std::string& name) {
  return L"Global\\" + std::wstring(name.begin(), name.end());
}

// This process's token information of one class (TokenUser, TokenOwner);
// empty when it cannot be read.
std::vector<unsigned char> TokenInformation(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const UniqueHandle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) return {};
  return buffer;
}

PSID UserSid(std::vector<unsigned char>& user) {
  return user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// The user of this process as SID text; empty when unknown.
std::wstring UserSidText() {
  std::vector<unsigned char> user = TokenInformation(TokenUser);
  wchar_t* text = nullptr;
  if (UserSid(user) == nullptr || !ConvertSidToStringSidW(UserSid(user), &text)) return {};
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// Local programs may open the event to wait on it and read it; only our
// user may set, reset, delete or re-permit it. A null access list would let
// any of them change or close it.
class EventSecurity final {
 public:
  EventSecurity() {
    const std::wstring user = UserSidText();
    // Ours: all event rights; everyone: SYNCHRONIZE, READ_CONTROL and
    // EVENT_QUERY_STATE. Protected, so nothing is inherited.
    const std::wstring sddl = L"D:P(A;;0x001F0003;;;" + user + L")(A;;0x00120001;;;WD)";
    if (user.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            sddl.c_str(), SDDL_REVISION_1, &mDescriptor, nullptr)) {
      mDescriptor = nullptr;
    }
  }
  ~EventSecurity() {
    if (mDescriptor != nullptr) LocalFree(mDescriptor);
  }
  EventSecurity(const EventSecurity&) = delete;
  EventSecurity& operator=(const EventSecurity&) = delete;

  // Nothing when the descriptor could not be built.
  SECURITY_ATTRIBUTES* attributes() {
    if (mDescriptor == nullptr) return nullptr;
    mAttributes = {sizeof mAttributes, mDescriptor, FALSE};
    return &mAttributes;
  }

 private:
  PSECURITY_DESCRIPTOR mDescriptor = nullptr;
  SECURITY_ATTRIBUTES mAttributes{};
};

// True when the object's owner is our user or the owner our token gives
// what it makes. An event of that name that another made could carry any
// access list: it is not ours to set.
bool OwnedByUs(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                      nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<unsigned char> user = TokenInformation(TokenUser);
  std::vector<unsigned char> maker = TokenInformation(TokenOwner);
  const PSID makerSid =
      maker.empty() ? nullptr : reinterpret_cast<TOKEN_OWNER*>(maker.data())->Owner;
  const bool ours = owner != nullptr &&
                    ((UserSid(user) != nullptr && EqualSid(owner, UserSid(user))) ||
                     (makerSid != nullptr && EqualSid(owner, makerSid)));
  LocalFree(descriptor);
  return ours;
}

// What the service publishes in the instance section: its console window.
bool PublishConsoleWindow(HANDLE section) {
  void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, kSectionSize);
  if (view == nullptr) return false;
  const std::uint64_t window = reinterpret_cast<std::uintptr_t>(GetConsoleWindow());
  std::memcpy(view, &window, sizeof window);
  UnmapViewOfFile(view);
  return true;
}

}  // namespace

std::string MarkerName(const std::filesystem::path& path) {
  return "Global\\" + path.filename().string();
}

void FdTraits::close(int fd) { _close(fd); }

void HandleTraits::close(void* handle) {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

InstanceMarker::~InstanceMarker() { release(); }

bool InstanceMarker::held() const { return mSection.valid(); }

InstanceMarker::Result InstanceMarker::acquire(const std::filesystem::path&,
                                               const std::string& name) {
  release();
  UniqueHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          kSectionSize, GlobalName(name).c_str()));
  const DWORD error = GetLastError();
  if (!section.valid()) {
    return error == ERROR_INVALID_HANDLE ? Result::NotRegularFile : Result::Failed;
  }
  if (error == ERROR_ALREADY_EXISTS) return Result::HeldElsewhere;
  if (!PublishConsoleWindow(section.get())) return Result::Failed;
  mSection = std::move(section);
  return Result::Acquired;
}

void InstanceMarker::release() { mSection.reset(); }

bool ConnectionMarker::present() const { return mEvent.valid(); }

ConnectionMarker::Result ConnectionMarker::create(const std::filesystem::path& path) {
  if (mEvent.valid()) return Result::Created;
  EventSecurity security;
  if (security.attributes() == nullptr) return Result::Failed;
  UniqueHandle event(CreateEventW(security.attributes(), TRUE, FALSE,
                                  GlobalName(path.filename().string()).c_str()));
  const DWORD error = GetLastError();
  if (!event.valid()) {
    return error == ERROR_INVALID_HANDLE ? Result::NotRegularFile : Result::Failed;
  }
  if (error == ERROR_ALREADY_EXISTS && !OwnedByUs(event.get())) return Result::Failed;
  if (!SetEvent(event.get())) return Result::Failed;
  mEvent = std::move(event);
  return Result::Created;
}

void ConnectionMarker::remove() {
  if (!mEvent.valid()) return;
  ResetEvent(mEvent.get());
  mEvent.reset();
}

}  // namespace platform
