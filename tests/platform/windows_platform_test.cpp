// The Windows platform layer against the system's own objects. Cases that
// need a second process run this program again with a filter that picks one
// child case and KQ_PLATFORM_CHILD naming what it does.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/crash.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/locale_text.h"
#include "platform/markers.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/socket.h"
#include "platform/unique_owner.h"
#include "platform/version.h"

namespace {

// RunChild sets this for the child and ChildRole reads it back. A case that needs a second process
// branches on it first, so one test body holds both the parent's and the child's part.
constexpr char kChildVariable[] = "KQ_PLATFORM_CHILD";
constexpr ACCESS_MASK kEventQueryState = 0x0001;  // EVENT_QUERY_STATE

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A fresh folder under the temporary folder, removed with its content.
class ScratchFolder final {
 public:
  ScratchFolder() {
    // The counter separates folders made by one process, and the process id separates a child from
    // its parent: kqwintest-1234-1, then kqwintest-1234-2.
    static int count = 0;
    mPath = std::filesystem::temp_directory_path() /
            ("kqwintest-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count));
    std::filesystem::create_directories(mPath);
  }
  ~ScratchFolder() {
    // The overload with an error code does not throw. An exception leaving a destructor would end
    // the whole test program.
    std::error_code error;
    std::filesystem::remove_all(mPath, error);
  }
  // A copy would remove the folder while the first object still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

// Runs this program as a child that runs only the test named filter with
// KQ_PLATFORM_CHILD=role and extra variables; its exit code, or -1 when it
// could not run.
long RunChild(const std::string& filter, const std::string& role, HANDLE token = nullptr) {
  // The child gets a copy of this process's environment, since both calls below pass no
  // environment of their own. The role therefore has to be set before the start and is cleared
  // straight after it, whether or not the start worked.
  SetEnvironmentVariableA(kChildVariable, role.c_str());
  // The path is quoted because it may contain spaces. The filter is widened character by
  // character, which is right for ASCII test names only. The string is not const because
  // CreateProcessW may write into the command line it is given.
  std::wstring command = L"\"" + platform::ProgramFile().wstring() + L"\" --gtest_filter=" +
                         std::wstring(filter.begin(), filter.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // Without a token the child runs as the same user; with one it runs under that token. Handles
  // are not inherited in either case, so a child reaches the parent's objects by name.
  const BOOL started =
      token == nullptr
          ? CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &child)
          : CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                 nullptr, nullptr, &startup, &child);
  SetEnvironmentVariableA(kChildVariable, nullptr);
  if (!started) return -1;
  // There is no time limit, so a child's part of a test has to end by itself.
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  // GoogleTest ends with 0 when the selected test passed and with another value when it failed,
  // which is how a failed check in the child reaches the parent.
  return static_cast<long>(code);
}

// Wine keeps some of the system's books empty; the cases that read them say
// so instead of failing.
bool UnderWine() {
  // ntdll.dll is loaded in every Windows process, so the module is looked up without taking a
  // reference and there is nothing to free. Wine's own copy exports wine_get_version.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string ChildRole() {
  // getenv gives null for a variable that is not set, and a string must not be built from null.
  // The empty result means this process is the parent or an ordinary run.
  const char* role = std::getenv(kChildVariable);
  return role == nullptr ? std::string() : std::string(role);
}

// --- program file, version resource -------------------------------------

TEST(GetFileVersionText, ReadsTheVersionResource) {
  EXPECT_EQ(platform::GetFileVersionText(platform::ProgramFile()), "2.3.4.5");
}

TEST(GetFileVersionText, FilesWithoutAResourceGiveZeros) {
  ScratchFolder dir;
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before its version is asked for.
  std::ofstream(dir.path() / "text") << "not a program";
  EXPECT_EQ(platform::GetFileVersionText(dir.path() / "text"), "0.0.0.0");
  EXPECT_EQ(platform::GetFileVersionText(dir.path() / "missing.exe"), "0.0.0.0");
}

TEST(ProgramDirectory, IsTheModuleFolderUnlessTheHomeVariableNamesAnother) {
  const std::filesystem::path program = platform::ProgramFile();
  ASSERT_TRUE(program.is_absolute()) << program.string();
  EXPECT_TRUE(std::filesystem::exists(program));
  EXPECT_EQ(platform::ProgramDirectory(), program.parent_path());

  ScratchFolder dir;
  std::filesystem::copy_file(program, dir.path() / "copy.exe");
  // This goes through the C runtime, which updates both its own copy of the environment and the
  // process's. SetEnvironmentVariable would leave what getenv sees unchanged.
  ASSERT_EQ(_wputenv_s(L"KQCHADAPTER_HOME", dir.path().c_str()), 0);
  EXPECT_EQ(platform::ProgramDirectory(), dir.path());
  // A bare name is looked up in the program directory, which is the scratch folder now, and so
  // finds the copy made above.
  EXPECT_EQ(platform::GetFileVersionText("copy.exe"), "2.3.4.5");
  // An empty value removes the variable. Left set, it would move the program directory for the
  // tests that run later in this process.
  ASSERT_EQ(_wputenv_s(L"KQCHADAPTER_HOME", L""), 0);
  EXPECT_EQ(platform::ProgramDirectory(), program.parent_path());
}

// --- the instance marker ---------------------------------------------------

std::string TestName(const char* stem) {
  return std::string(stem) + "-" + std::to_string(GetCurrentProcessId());
}

TEST(InstanceMarker, TheNamedSectionHasOneHolderAndCarriesTheConsoleWindow) {
  const std::string name = TestName("KQ{test}");
  platform::InstanceMarker first;
  ASSERT_EQ(first.acquire({}, name), platform::InstanceMarker::Result::Acquired);
  EXPECT_TRUE(first.held());

  const std::wstring global = L"Global\\" + std::wstring(name.begin(), name.end());
  // Opens the section by its full name, as another program would, and asks only to read.
  const HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, global.c_str());
  ASSERT_NE(section, nullptr);
  const void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 8);
  ASSERT_NE(view, nullptr);
  std::uint64_t window = 0;
  std::memcpy(&window, view, sizeof window);
  // The first 8 bytes hold the window handle as a 64-bit number. In a run without a console
  // GetConsoleWindow gives null, and the expected value is 0.
  EXPECT_EQ(window, reinterpret_cast<std::uintptr_t>(GetConsoleWindow()));
  UnmapViewOfFile(view);
  // A named object lives until its last handle is closed. This handle, left open, would keep the
  // name in existence after first.release() and could spoil the last acquire below.
  CloseHandle(section);

  platform::InstanceMarker second;
  // The holder is the other marker object in this same process, so HeldElsewhere does not by
  // itself mean another process.
  EXPECT_EQ(second.acquire({}, name), platform::InstanceMarker::Result::HeldElsewhere);
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_EQ(second.acquire({}, name), platform::InstanceMarker::Result::Acquired);
}

TEST(InstanceMarker, ANameTakenByAnotherKindOfObjectIsNotAMarker) {
  const std::string name = TestName("KQ{event}");
  const std::wstring global = L"Global\\" + std::wstring(name.begin(), name.end());
  // Events and sections share one set of names, so a section cannot be created while an event has
  // the name. The marker reports that clash as NotRegularFile, not as a second instance.
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, global.c_str());
  ASSERT_NE(event, nullptr);
  platform::InstanceMarker marker;
  EXPECT_EQ(marker.acquire({}, name), platform::InstanceMarker::Result::NotRegularFile);
  CloseHandle(event);
}

TEST(InstanceMarker, HeldByAnotherProcessGivesADuplicate) {
  if (ChildRole() == "hold-instance") {
    // The child: waits, holding nothing, until the parent's marker is seen.
    platform::InstanceMarker marker;
    // The name has to come from the parent: TestName here would put in the child's own process id
    // and give a name that nobody holds.
    const char* name = std::getenv("KQ_PLATFORM_NAME");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(marker.acquire({}, name), platform::InstanceMarker::Result::HeldElsewhere);
    return;
  }
  // A child started for some other role does nothing here. Without this it would go on as a parent
  // and start children itself.
  if (!ChildRole().empty()) return;
  const std::string name = TestName("KQ{process}");
  platform::InstanceMarker marker;
  ASSERT_EQ(marker.acquire({}, name), platform::InstanceMarker::Result::Acquired);
  SetEnvironmentVariableA("KQ_PLATFORM_NAME", name.c_str());
  // The filter must match this test's name exactly. By default GoogleTest ends with 0 when no test
  // matches, so after a rename this check would pass without testing anything.
  EXPECT_EQ(RunChild("InstanceMarker.HeldByAnotherProcessGivesADuplicate", "hold-instance"), 0);
  SetEnvironmentVariableA("KQ_PLATFORM_NAME", nullptr);
}

// --- the connection marker -------------------------------------------------

std::wstring EventName(const std::string& name) {
  return L"Global\\" + std::wstring(name.begin(), name.end());
}

TEST(ConnectionMarker, TheNamedEventIsSetWhileUpAndGoneWhenDown) {
  const std::string name = TestName("ChargeConn");
  platform::ConnectionMarker marker;
  // Only the last part of the path counts: ignored/ChargeConn-1234 becomes Global\ChargeConn-1234,
  // and the folder need not exist.
  ASSERT_EQ(marker.create(std::filesystem::path("ignored") / name),
            platform::ConnectionMarker::Result::Created);
  EXPECT_TRUE(marker.present());
  EXPECT_EQ(platform::MarkerName(std::filesystem::path("ignored") / name), "Global\\" + name);

  const HANDLE seen = OpenEventW(SYNCHRONIZE, FALSE, EventName(name).c_str());
  ASSERT_NE(seen, nullptr);
  // A timeout of 0 asks for the state without waiting: WAIT_OBJECT_0 when the event is set,
  // WAIT_TIMEOUT when it is not.
  EXPECT_EQ(WaitForSingleObject(seen, 0), WAIT_OBJECT_0);
  marker.remove();
  EXPECT_FALSE(marker.present());
  EXPECT_EQ(WaitForSingleObject(seen, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "reset before it was closed, so a holder of a handle sees it down";
  // Our own handle kept the event and its name alive after remove(). Only once it is closed can
  // the next open show that the marker let go of its handle too.
  CloseHandle(seen);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, EventName(name).c_str()), nullptr);
  // The error tells a name that is gone from an event that exists but may not be opened. It
  // belongs to the open just above, so no other system call may come between them.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Everyone's rights on the event as its access list grants them.
ACCESS_MASK EveryonesRights(HANDLE event) {
  // The list points into the descriptor, which GetSecurityInfo allocates. It is valid until the
  // LocalFree below and is not freed by itself.
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(event, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    // All bits set equals no sensible expectation, so a failed query fails the caller's comparison
    // instead of looking like "no rights".
    return ~ACCESS_MASK{0};
  }
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
  ACCESS_MASK rights = 0;
  bool found = false;
  // A null list skips the loop and gives 0, the same as a list with no entry for everyone.
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(acl, i, &entry)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // SidStart is only the first word of a SID of varying length stored in the entry itself, so
    // its address is taken as the SID.
    if (EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), everyone)) {
      // Several entries may name everyone; their rights add up.
      rights |= allowed->Mask;
      found = true;
    }
  }
  FreeSid(everyone);
  LocalFree(descriptor);
  return found ? rights : 0;
}

TEST(ConnectionMarker, EveryoneMayWaitOnTheEventButNotChangeIt) {
  const std::string name = TestName("ChargeConnAcl");
  platform::ConnectionMarker marker;
  ASSERT_EQ(marker.create(name), platform::ConnectionMarker::Result::Created);
  const HANDLE event = OpenEventW(READ_CONTROL, FALSE, EventName(name).c_str());
  ASSERT_NE(event, nullptr);
  // The comparison is exact, so one right too many fails as well as one missing. The expected mask
  // is 0x00100000 | 0x00020000 | 0x0001 = 0x00120001; the right to set the event, 0x0002, would
  // make it 0x00120003.
  EXPECT_EQ(EveryonesRights(event),
            static_cast<ACCESS_MASK>(SYNCHRONIZE | READ_CONTROL | kEventQueryState));
  CloseHandle(event);
}

// True when the access check refuses a token whose user is deny-only what
// only that user is granted, as Windows does.
bool DenyOnlyApplies(HANDLE restricted) {
  HANDLE impersonation = nullptr;
  // AccessCheck takes only an impersonation token, while the restricted token is a primary one.
  if (!DuplicateToken(restricted, SecurityImpersonation, &impersonation)) return false;
  DWORD size = 0;
  // The first call is meant to fail and only tells the size needed; the second, below, fills the
  // buffer.
  GetTokenInformation(impersonation, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  wchar_t* sid = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool applies = false;
  if (GetTokenInformation(impersonation, TokenUser, user.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
    // A descriptor owned by the user, with a single entry that allows that user everything. A
    // normal token passes; one whose user is deny-only cannot use the entry. AccessCheck needs the
    // owner and the group to be there.
    const std::wstring text = std::wstring(L"O:") + sid + L"G:" + sid + L"D:(A;;GA;;;" + sid + L")";
    GENERIC_MAPPING mapping{EVENT_ALL_ACCESS, EVENT_ALL_ACCESS, EVENT_ALL_ACCESS, EVENT_ALL_ACCESS};
    PRIVILEGE_SET privileges{};
    DWORD privilegesSize = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = TRUE;
    // A step that fails gives false, as does a system that grants the access. The caller then
    // skips its test, since it could not tell a wrong marker from a lenient system.
    applies = ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr) &&
              AccessCheck(descriptor, impersonation, SYNCHRONIZE, &mapping, &privileges,
                          &privilegesSize, &granted, &allowed) &&
              !allowed;
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  if (sid != nullptr) LocalFree(sid);
  CloseHandle(impersonation);
  return applies;
}

// In a process whose token no longer counts our user (deny-only), only the
// rights everyone has are left: open to wait, not to set.
TEST(ConnectionMarker, AnotherProcessOpensTheEventToWaitButNotToSet) {
  // Set only for the child; the parent uses its own name, made further down.
  const char* name = std::getenv("KQ_PLATFORM_NAME");
  if (ChildRole() == "probe-event") {
    ASSERT_NE(name, nullptr);
    const HANDLE wait = OpenEventW(SYNCHRONIZE, FALSE, EventName(name).c_str());
    EXPECT_NE(wait, nullptr) << GetLastError();
    if (wait != nullptr) {
      EXPECT_EQ(WaitForSingleObject(wait, 0), WAIT_OBJECT_0);
    }
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, EventName(name).c_str()), nullptr);
    // Access denied, not "file not found", shows that the event exists under this name and that
    // its access list is what refuses.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(OpenEventW(DELETE | WRITE_DAC, FALSE, EventName(name).c_str()), nullptr);
    if (wait != nullptr) CloseHandle(wait);
    return;
  }
  if (!ChildRole().empty()) return;
  const std::string ours = TestName("ChargeConnProbe");
  platform::ConnectionMarker marker;
  ASSERT_EQ(marker.create(ours), platform::ConnectionMarker::Result::Created);

  HANDLE token = nullptr;
  // Duplicating is needed to make the restricted token and to test it, querying to read the user,
  // and assigning as primary to start a process with it. The restricted token's handle gets the
  // same rights.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(),
                               TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  // The SID points into the user buffer, which has to stay alive until the restricted token is
  // made.
  SID_AND_ATTRIBUTES disabled{reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, 0};
  HANDLE restricted = nullptr;
  // Turns one SID, the user's, into deny-only and leaves privileges and restricting SIDs alone.
  // Because the result is a restricted form of our own token, CreateProcessAsUserW accepts it
  // without a special privilege.
  ASSERT_TRUE(CreateRestrictedToken(token, 0, 1, &disabled, 0, nullptr, 0, nullptr, &restricted));
  CloseHandle(token);
  if (!DenyOnlyApplies(restricted)) {
    CloseHandle(restricted);
    GTEST_SKIP() << "this system grants a deny-only user what the user is granted (Wine does)";
  }
  SetEnvironmentVariableA("KQ_PLATFORM_NAME", ours.c_str());
  EXPECT_EQ(RunChild("ConnectionMarker.AnotherProcessOpensTheEventToWaitButNotToSet",
                     "probe-event", restricted),
            0);
  SetEnvironmentVariableA("KQ_PLATFORM_NAME", nullptr);
  CloseHandle(restricted);
}

TEST(ConnectionMarker, AnEventThatAnotherMadeIsNotOurs) {
  // Made by us here, but with the access list a stranger would give it: the
  // owner check is what refuses it, so it is made with another owner below.
  const std::string name = TestName("ChargeConnForeign");
  SECURITY_DESCRIPTOR descriptor{};
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &everyone));
  // A list that is present but null lets everyone do everything. Opening the event can therefore
  // not fail for lack of rights, and only its owner is left as a reason to refuse it.
  SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);  // a null access list
  SECURITY_ATTRIBUTES open{sizeof open, &descriptor, FALSE};
  const HANDLE foreign = CreateEventW(&open, TRUE, FALSE, EventName(name).c_str());
  ASSERT_NE(foreign, nullptr);
  // Another owner, as another user's program would leave it.
  const bool reowned =
      SetSecurityInfo(foreign, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, everyone, nullptr,
                      nullptr, nullptr) == ERROR_SUCCESS;
  FreeSid(everyone);
  // Windows lets a program name an owner outside its own token only with the restore privilege, so
  // an ordinary account ends here.
  if (!reowned) {
    CloseHandle(foreign);
    GTEST_SKIP() << "the system refused to give the event another owner";
  }
  platform::ConnectionMarker marker;
  EXPECT_EQ(marker.create(name), platform::ConnectionMarker::Result::Failed);
  // The event was made unset. Still being unset shows that create() did not signal it before
  // refusing it.
  EXPECT_EQ(WaitForSingleObject(foreign, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(foreign);
}

// --- the console ---------------------------------------------------------------

// Keys and Ctrl+C need a console; a test run has none (Wine, headless, gives
// none either), so only the case without one runs here.
TEST(Console, WithoutAConsoleNothingAsksToStop) {
  // CONIN$ names the console itself, even when standard input is redirected, so the open fails
  // only where there is no console to read.
  const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  if (input != INVALID_HANDLE_VALUE) {
    CloseHandle(input);
    GTEST_SKIP() << "runs with a console: a key pressed meanwhile would count";
  }
  const platform::Console console;
  EXPECT_FALSE(console.stopRequested());
}

// --- crash reports ------------------------------------------------------------

TEST(CrashHandler, AFaultOrAnAbortLeavesAMinidump) {
  const char* folder = std::getenv("KQ_PLATFORM_DUMPS");
  if (ChildRole() == "fault" || ChildRole() == "abort") {
    ASSERT_NE(folder, nullptr);
    platform::InstallCrashHandler(std::filesystem::u8path(folder), "crasher", "1.0.3.12");
    // Two ways to die that reach a handler by different paths: abort() goes through the C runtime,
    // the write below raises an access violation.
    if (ChildRole() == "abort") std::abort();
    // Volatile keeps the compiler from dropping the write.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return;
  }
  if (!ChildRole().empty()) return;
  for (const char* role : {"fault", "abort"}) {
    // A new folder for each role, so that the count below sees one child's dump only.
    ScratchFolder dir;
    const std::filesystem::path dumps = dir.path() / "dump";
    SetEnvironmentVariableW(L"KQ_PLATFORM_DUMPS", dumps.c_str());
    EXPECT_NE(RunChild("CrashHandler.AFaultOrAnAbortLeavesAMinidump", role), 0) << role;
    SetEnvironmentVariableW(L"KQ_PLATFORM_DUMPS", nullptr);
    std::vector<std::filesystem::path> found;
    std::error_code error;
    // With the error code, a dump folder that was never made gives an empty range, and the count
    // below reports it with the role instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(dumps, error)) {
      found.push_back(entry.path());
    }
    // This also catches a child that could not be started: its -1 passes the check for "not 0",
    // but it leaves no dump.
    ASSERT_EQ(found.size(), 1u) << role;
    const std::string file = found[0].filename().string();
    // crasher-1.0.3.12-YYYYMMDD-HHMMSS.dmp
    EXPECT_EQ(file.rfind("crasher-1.0.3.12-", 0), 0u) << file;
    // Only the length of the time stamp is checked: 17 characters up to the last hyphen of the
    // prefix, 15 for date and time and 4 for the extension make 36.
    EXPECT_EQ(file.size(), std::string("crasher-1.0.3.12-YYYYMMDD-HHMMSS.dmp").size()) << file;
    EXPECT_EQ(file.substr(file.size() - 4), ".dmp");
    // MDMP is the signature that opens every minidump, so an empty or broken file does not pass.
    EXPECT_EQ(ReadFile(found[0]).substr(0, 4), "MDMP") << role;
  }
}

// --- sockets -----------------------------------------------------------------

class Winsock final {
 public:
  Winsock() { mReady = WSAStartup(MAKEWORD(2, 2), &mData) == 0; }
  ~Winsock() {
    // Each successful WSAStartup needs one WSACleanup; a failed one must have none.
    if (mReady) WSACleanup();
  }
  bool ready() const { return mReady; }

 private:
  WSADATA mData{};
  bool mReady = false;
};

// A connected pair of loopback TCP sockets.
bool ConnectedPair(platform::UniqueSocket* one, platform::UniqueSocket* two) {
  platform::UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // The port stays 0, so bind picks a free one and getsockname writes it back into this address
  // for the connect below.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof where;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&where), &size) != 0) {
    return false;
  }
  one->reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // This can finish before accept is called, because the system completes the connection into the
  // listener's queue. One thread is therefore enough for both ends.
  if (connect(one->get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return false;
  two->reset(accept(listener.get(), nullptr, nullptr));
  return two->valid();
}

TEST(HoldSocket, CutThroughTheHoldEndsTheOwnersWaitAndOutlivesTheOwner) {
  // Declared before the sockets and so destroyed after them: they have to be closed while Winsock
  // is still up.
  Winsock winsock;
  ASSERT_TRUE(winsock.ready());
  platform::UniqueSocket owner;
  platform::UniqueSocket peer;
  ASSERT_TRUE(ConnectedPair(&owner, &peer));
  const platform::UniqueSocket held = platform::HoldSocket(owner.get());
  ASSERT_TRUE(held.valid());
  // The hold is a second handle to the same socket, which is why it can outlive the owner's.
  EXPECT_NE(held.get(), owner.get());

  // recv gives 0, a count or -1, so -2 would show that the thread never got its answer.
  int got = -2;
  std::thread waiting([&] {
    char byte;
    got = recv(owner.get(), &byte, 1, 0);  // nothing ever comes from the peer
  });
  // Nothing makes the thread reach recv first. The cut may come before or during the wait, and the
  // read has to end without data either way.
  platform::CutSocket(held.get());
  waiting.join();
  // The end of the stream, or an error for a read the cut interrupted.
  EXPECT_LE(got, 0) << "the wait ended without data";
  platform::BrokenPipeGuard guard;  // nothing to guard against here
  EXPECT_EQ(send(owner.get(), "y", 1, 0), SOCKET_ERROR);

  // The owner's handle is closed; the hold still names the old socket, and
  // a cut through it leaves a new pair alone.
  owner.reset();
  platform::UniqueSocket next;
  platform::UniqueSocket nextPeer;
  ASSERT_TRUE(ConnectedPair(&next, &nextPeer));
  platform::CutSocket(held.get());
  // A byte that crosses is the proof that the new pair was left alone; on a cut pair the send or
  // the read would fail.
  ASSERT_EQ(send(nextPeer.get(), "x", 1, 0), 1);
  char byte = 0;
  EXPECT_EQ(recv(next.get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');

  EXPECT_FALSE(platform::HoldSocket(platform::kNoSocket).valid());
  platform::CutSocket(platform::kNoSocket);  // nothing to cut, nothing happens
}

TEST(AllowAddressReuse, KeepsOthersOffThePort) {
  Winsock winsock;
  ASSERT_TRUE(winsock.ready());
  platform::UniqueSocket first(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_TRUE(platform::AllowAddressReuse(first.get()));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof where;
  ASSERT_EQ(bind(first.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  // Fetches the port the system chose. With port 0 still in the address, the second bind would
  // simply get another free port and prove nothing.
  ASSERT_EQ(getsockname(first.get(), reinterpret_cast<sockaddr*>(&where), &size), 0);
  ASSERT_EQ(listen(first.get(), 1), 0);

  platform::UniqueSocket second(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  const BOOL yes = TRUE;
  // On Windows this option lets a socket bind to a port already in use unless the first one
  // claimed it exclusively, so this is the hardest test of what AllowAddressReuse set.
  setsockopt(second.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes),
             sizeof yes);
  EXPECT_NE(bind(second.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
}

// --- files ---------------------------------------------------------------------

TEST(AppendFile, TwoWritersBothLandAtTheEndAndOthersMayDeleteMeanwhile) {
  ScratchFolder dir;
  const auto path = dir.path() / "log.txt";
  platform::AppendFile first;
  platform::AppendFile second;
  ASSERT_TRUE(first.open(path));
  ASSERT_TRUE(second.open(path));
  ASSERT_TRUE(first.append("one\n", 4));
  ASSERT_TRUE(second.append("two\n", 4));
  // The first writer's own output ended at byte 4, but the file is 8 bytes long by now. Writing at
  // a remembered position would overwrite "two".
  ASSERT_TRUE(first.append("three\n", 6));
  EXPECT_EQ(ReadFile(path), "one\ntwo\nthree\n");
  second.close();
  first.close();
  ASSERT_TRUE(first.open(path));
  ASSERT_TRUE(first.append("four\n", 5));
  EXPECT_EQ(ReadFile(path), "one\ntwo\nthree\nfour\n") << "the content is kept";
  // first still has the file open, and Windows allows this only if it was opened with delete
  // sharing.
  EXPECT_TRUE(DeleteFileW(path.c_str())) << "a reader may delete an open log";
}

TEST(ReplaceFileDurably, TheNewContentTakesTheNameAndNothingIsLeftBeside) {
  ScratchFolder dir;
  const auto path = dir.path() / "pending";
  std::ofstream(path) << "old";
  ASSERT_TRUE(platform::ReplaceFileDurably(path, "new content"));
  EXPECT_EQ(ReadFile(path), "new content");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pending.new"));
  // The parent folder is missing, and it is not created on the way.
  EXPECT_FALSE(platform::ReplaceFileDurably(dir.path() / "missing" / "file", "x"));
}

TEST(CreatePrivateFolders, MakesTheMissingLevelsAndAcceptsAFolderThatStands) {
  ScratchFolder dir;
  std::error_code error;
  EXPECT_TRUE(platform::CreatePrivateFolders(dir.path() / "a" / "b" / "c", &error));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(platform::CreatePrivateFolders(dir.path() / "a" / "b", &error));
  EXPECT_FALSE(error);
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(platform::CreatePrivateFolders(dir.path() / "file", &error));
  // The single-level call differs from the one above: a folder that already stands is an error
  // here.
  EXPECT_FALSE(platform::CreatePrivateFolder(dir.path() / "a", &error));
  EXPECT_EQ(error.value(), ERROR_ALREADY_EXISTS);
}

// --- host queries ----------------------------------------------------------------

TEST(ListInterfaces, ShowsTheLoopbackAsSuchWithItsAddress) {
  const auto list = platform::ListInterfaces();
  ASSERT_FALSE(list.empty());
  bool loopback = false;
  for (const auto& info : list) {
    // Both must hold for the same entry; a loopback flag on one and the address on another would
    // not count.
    if (info.loopback && info.ipv4 == "127.0.0.1") loopback = true;
    EXPECT_FALSE(info.loopback && info.ethernet) << info.name;
  }
  EXPECT_TRUE(loopback);
}

TEST(Env, LocalTimeAndMidnightAgreeAndTheDiskHasRoom) {
  platform::Env* env = platform::Env::Default();
  // The month is counted from 1 here but from 0 in std::tm, and tm_year counts from 1900: 2026, 3
  // comes back as 126 and 2.
  const std::time_t midnight = env->localMidnight(2026, 3, 1);
  // 9 hours and 30 minutes are 34200 seconds, which gives 09:30 only if the clocks do not change
  // between midnight and then.
  const std::tm local = env->localTime(midnight + 3600 * 9 + 30 * 60);
  EXPECT_EQ(local.tm_year, 126);
  EXPECT_EQ(local.tm_mon, 2);
  EXPECT_EQ(local.tm_mday, 1);
  EXPECT_EQ(local.tm_hour, 9);
  EXPECT_EQ(local.tm_min, 30);
  ScratchFolder dir;
  const auto free = env->freeDiskSpace(dir.path());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(env->freeDiskSpace(dir.path() / "missing" / "folder").has_value());
}

TEST(ReadIoCounters, CountThisProcessesWritesAndAnothersByItsId) {
  if (UnderWine()) GTEST_SKIP() << "Wine's GetProcessIoCounters answers zeros";
  const auto before = platform::ReadIoCounters(0);
  ASSERT_TRUE(before.has_value());
  ScratchFolder dir;
  platform::AppendFile file;
  ASSERT_TRUE(file.open(dir.path() / "counted"));
  ASSERT_TRUE(file.append(std::string(4096, 'x').data(), 4096));
  const auto after = platform::ReadIoCounters(0);
  ASSERT_TRUE(after.has_value());
  // At least, not exactly: whatever else the process writes in between is counted too.
  EXPECT_GE(after->writtenChars, before->writtenChars + 4096);
  // Our own id takes the path meant for other processes, where 0 above stands for this one.
  EXPECT_TRUE(platform::ReadIoCounters(static_cast<int>(GetCurrentProcessId())).has_value());
}

TEST(Utf16ToLocaleCharset, ConvertsThroughTheAnsiCodePage) {
  // ASCII only, so the expected text is the same under whichever ANSI code page the machine uses.
  EXPECT_EQ(platform::Utf16ToLocaleCharset(u"C:\\config\\config.toml"), "C:\\config\\config.toml");
  EXPECT_EQ(platform::Utf16ToLocaleCharset(u""), "");
}

TEST(NameThisThread, NamesOrDoesNothing) {
  // Run on a thread of its own, so the test runner's thread keeps its name. The name is not read
  // back; the case passes if the call returns.
  std::thread([] { platform::NameThisThread("kq-a-rather-long-thread-name"); }).join();
}

TEST(WriteStdoutInColour, WritesTheTextWhateverStandardOutputIs) {
  // Nothing checks the output; the case shows that both calls come back whether standard output is
  // a console, a pipe or a file.
  platform::WriteStdoutInColour(platform::kColourBrightGreen, "colour check\r\n");
  platform::WriteStdout("plain check\r\n");
}

}  // namespace
