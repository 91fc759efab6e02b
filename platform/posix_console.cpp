// The console: stop keys and signals, and standard output.
#include "platform/console.h"

#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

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

bool StdoutIsTerminal() {
  // Standard output stays what it was at start; asked once, not per line.
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

namespace {

// The ANSI escape of a console colour attribute: its red, green and blue
// bits in the other order, bright as the 90s.
std::string ColourEscape(std::uint16_t colour) {
  const unsigned ansi = ((colour & 4U) != 0 ? 1U : 0U) | ((colour & 2U) != 0 ? 2U : 0U) |
                        ((colour & 1U) != 0 ? 4U : 0U);
  return "\x1b[" + std::to_string(((colour & 8U) != 0 ? 90U : 30U) + ansi) + "m";
}

}  // namespace

void WriteStdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void WriteStdoutInColour(std::uint16_t colour, std::string_view text) {
  if (!StdoutIsTerminal()) {
    WriteStdout(text);
    return;
  }
  // Colour the text only, so the line end leaves the terminal plain.
  const std::size_t end =
      text.size() >= 2 && text.substr(text.size() - 2) == "\r\n" ? text.size() - 2 : text.size();
  std::string coloured = ColourEscape(colour);
  coloured.append(text.substr(0, end)).append("\x1b[0m").append(text.substr(end));
  WriteStdout(coloured);
}

}  // namespace platform
