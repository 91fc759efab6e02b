// Process-level facilities: the console.
#include "platform/console.h"
#include "platform/process.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

namespace platform {
namespace {

volatile std::sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int) { g_stopSignal = 1; }

// True when standard input is our controlling terminal and another process
// group has it. The terminal and its keys then belong to that foreground job:
// a background job ("program &") that changed the settings would be stopped
// by SIGTTOU, and the keys it saw would be meant for the shell.
bool InBackground() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground >= 0 && foreground != getpgrp();
}

}  // namespace

struct Console::SavedTerminal {
  termios settings;
};

Console::Console() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  mTerminal = isatty(STDIN_FILENO) == 1 && !InBackground();
  termios settings{};
  if (!mTerminal || tcgetattr(STDIN_FILENO, &settings) != 0) return;
  mSaved = std::make_unique<SavedTerminal>(SavedTerminal{settings});
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

Console::~Console() {
  if (!mSaved) return;
  // Put into the background since (Ctrl+Z, bg), we would be stopped by
  // SIGTTOU for good; with it blocked the settings go back all the same.
  sigset_t ttou;
  sigset_t previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  tcsetattr(STDIN_FILENO, TCSANOW, &mSaved->settings);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool Console::stopRequested() const {
  if (g_stopSignal != 0) return true;
  if (!mTerminal || InBackground()) return false;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return poll(&input, 1, 0) > 0 && (input.revents & POLLIN) != 0;
}

void NameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KQ_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KQ_SANITIZER_ALLOCATOR 1
#endif

bool LimitHeapArenas(int arenas) {
#if defined(__GLIBC__) && !defined(KQ_SANITIZER_ALLOCATOR)
  return mallopt(M_ARENA_MAX, arenas) == 1;
#else
  // A sanitizer's allocator replaces glibc's and refuses its settings.
  (void)arenas;
  return true;
#endif
}

void ReturnFreeHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace platform
