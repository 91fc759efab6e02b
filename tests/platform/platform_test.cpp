#include "platform/env.h"
#include "platform/markers.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/socket.h"
#include "platform/unique_owner.h"
#include "platform/version.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/version_note.h"
#include "tests/support/deaf_listener.h"
#include "tests/support/temp_dir.h"

KQ_EMBED_VERSION_NOTE("2.3.4.5");

namespace {

using testing_support::TempDir;

TEST(GetFileVersionText, ReadsTheEmbeddedNote) {
  EXPECT_EQ(platform::GetFileVersionText(platform::ProgramFile()), "2.3.4.5");
}

TEST(GetFileVersionText, FilesWithoutANoteGiveZeros) {
  TempDir dir;
  std::ofstream(dir.path() / "text") << "not a program";
  EXPECT_EQ(platform::GetFileVersionText(dir.path() / "text"), "0.0.0.0");
  EXPECT_EQ(platform::GetFileVersionText(dir.path() / "missing"), "0.0.0.0");
  EXPECT_EQ(platform::GetFileVersionText("/bin/sh"), "0.0.0.0");
}

TEST(ProgramDirectory, FollowsTheHomeVariableAndResolvesRelativeVersionPaths) {
  TempDir dir;
  std::filesystem::copy_file(platform::ProgramFile(), dir.path() / "copy");
  ASSERT_EQ(setenv("KQCHADAPTER_HOME", dir.path().c_str(), 1), 0);
  EXPECT_EQ(platform::ProgramDirectory(), dir.path());
  EXPECT_EQ(platform::GetFileVersionText("copy"), "2.3.4.5");
  unsetenv("KQCHADAPTER_HOME");
  EXPECT_EQ(platform::ProgramDirectory(), platform::ProgramFile().parent_path());
}

TEST(InstanceMarker, OneHolderAtATimeAndThePidIsPublished) {
  TempDir dir;
  const std::string name = "KQ{test}";
  platform::InstanceMarker first;
  ASSERT_EQ(first.acquire(dir.path(), name), platform::InstanceMarker::Result::Acquired);

  const std::string bytes = testing_support::ReadFile(dir.path() / name);
  ASSERT_EQ(bytes.size(), 8u);
  std::int64_t pid = 0;
  std::memcpy(&pid, bytes.data(), sizeof pid);
  EXPECT_EQ(pid, getpid());

  platform::InstanceMarker second;
  EXPECT_EQ(second.acquire(dir.path(), name), platform::InstanceMarker::Result::HeldElsewhere);
  first.release();
  EXPECT_EQ(second.acquire(dir.path(), name), platform::InstanceMarker::Result::Acquired);
}

TEST(InstanceMarker, MissingRuntimeDirectoryFails) {
  TempDir dir;
  platform::InstanceMarker marker;
  EXPECT_EQ(marker.acquire(dir.path() / "absent", "KQ{test}"),
            platform::InstanceMarker::Result::Failed);
  EXPECT_FALSE(marker.held());
}

TEST(Ipv4Text, ParsesDottedTextOnly) {
  const auto address = platform::ParseIpv4("192.168.1.10");
  ASSERT_TRUE(address);
  EXPECT_EQ(platform::FormatIpv4(*address), "192.168.1.10");
  // Network byte order: the first octet is the lowest byte in memory.
  EXPECT_EQ(*address & 0xFFU, 192U);
  EXPECT_FALSE(platform::ParseIpv4("relay.local"));
  EXPECT_FALSE(platform::ParseIpv4("1.2.3"));
  EXPECT_EQ(platform::FormatIpv4(0), "0.0.0.0");
}

TEST(FreeDiskSpace, AnswersForAFolderAndNotForAMissingOne) {
  TempDir dir;
  EXPECT_TRUE(platform::Env::Default()->freeDiskSpace(dir.path()));
  EXPECT_FALSE(platform::Env::Default()->freeDiskSpace(dir.path() / "absent"));
}

}  // namespace

// The system's tools see the name, cut to the 15 bytes they keep.
TEST(NameThisThread, NamesTheCallingThreadOnly) {
  const auto nameOf = [](pid_t thread) {
    std::string name;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(thread) + "/comm"), name);
    return name;
  };
  const std::string before = nameOf(gettid());
  std::string named;
  std::string cut;
  std::thread([&] {
    platform::NameThisThread("kq-test");
    named = nameOf(gettid());
    platform::NameThisThread("a-name-longer-than-fifteen");
    cut = nameOf(gettid());
  }).join();
  EXPECT_EQ(named, "kq-test");
  EXPECT_EQ(cut, "a-name-longer-t");
  EXPECT_EQ(nameOf(gettid()), before);
}

// A cut through the hold ends the owner's wait at once, fails its writes
// without a signal, and never reaches the socket that took the owner's
// number later.
TEST(HoldSocket, CutEndsTheOwnersWaitAndNeverReachesTheNumbersNextUser) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd owner(pair[0]);
  platform::UniqueFd peer(pair[1]);
  const platform::UniqueSocket held = platform::HoldSocket(owner.get());
  ASSERT_TRUE(held.valid());

  ssize_t got = -2;
  std::thread waiting([&] {
    char byte;
    got = recv(owner.get(), &byte, 1, 0);  // nothing ever comes from the peer
  });
  platform::CutSocket(held.get());
  waiting.join();
  EXPECT_EQ(got, 0) << "the wait ended as at the end of the stream";
  {
    // SIGPIPE would end this program, which does not ignore it.
    platform::BrokenPipeGuard guard;
    EXPECT_EQ(send(owner.get(), "y", 1, 0), -1);
    EXPECT_EQ(errno, EPIPE);
  }

  // The owner closes; its number goes to a new socket, which a later cut
  // through the old hold leaves alone.
  const int number = owner.get();
  owner.reset();
  int next[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, next), 0);
  platform::UniqueFd reused(next[0]);
  platform::UniqueFd reusedPeer(next[1]);
  EXPECT_EQ(reused.get(), number);
  platform::CutSocket(held.get());
  ASSERT_EQ(send(reusedPeer.get(), "x", 1, 0), 1);
  char byte = 0;
  EXPECT_EQ(recv(reused.get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');

  EXPECT_FALSE(platform::HoldSocket(platform::kNoSocket).valid());
  platform::CutSocket(platform::kNoSocket);  // nothing to cut, nothing happens
}

// A cut that comes before the owner's connect does not keep the connect
// from starting, but its poll shows the hang-up at once, also against a
// peer that never accepts; a second cut then ends the connect itself.
TEST(HoldSocket, ACutBeforeTheConnectShowsAsAHangUpAndASecondCutEndsIt) {
  testing_support::DeafListener deaf;
  ASSERT_TRUE(deaf.ready());
  platform::UniqueFd owner(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const platform::UniqueSocket held = platform::HoldSocket(owner.get());
  platform::CutSocket(held.get());

  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(deaf.port());
  inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  connect(owner.get(), reinterpret_cast<sockaddr*>(&where), sizeof where);
  pollfd waiting{owner.get(), POLLIN | POLLOUT, 0};
  // Far shorter than the system's connect time-out, far longer than needed.
  ASSERT_EQ(poll(&waiting, 1, 30000), 1);
  EXPECT_NE(waiting.revents & POLLHUP, 0);

  // Still connecting, a write would have to wait (EAGAIN here); cut, it fails.
  platform::CutSocket(held.get());
  {
    platform::BrokenPipeGuard guard;
    EXPECT_EQ(send(owner.get(), "x", 1, 0), -1);
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << std::strerror(errno);
  }
}
