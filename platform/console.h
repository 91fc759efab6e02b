// The console: the stop keys and signals read by the main thread (Console)
// and standard output, plain or in colour. POSIX in posix_console.cpp,
// Windows in windows_console.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

// The console the service is stopped from. While it lives, a terminal on
// standard input is switched to non-canonical mode without echo (restored
// by the destructor) and SIGINT/SIGTERM count as a stop request. The
// terminal counts only while the service is its foreground job: a
// background job leaves the terminal and its keys to the shell. On Windows
// the process's console is read whatever standard input is, and Ctrl+C,
// Ctrl+Break, closing the window, logoff and shutdown are stop requests (a
// close waits for this object's end, a few seconds at most, so the stop
// runs to its end).
class Console final {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // True when a key waits on the terminal (not consumed) or a stop signal
  // arrived. Without a terminal only signals count. Main thread.
  bool stopRequested() const;

 private:
  struct SavedTerminal;
  bool mTerminal = false;
  std::unique_ptr<SavedTerminal> mSaved;  // set while we changed the terminal
};

// True when standard output is a terminal (a console window on Windows).
bool StdoutIsTerminal();
// Writes UTF-8 bytes to standard output in one call.
void WriteStdout(std::string_view bytes);
// Console colours as text attributes: bit 0 blue, 1 green, 2 red, 3 bright.
inline constexpr std::uint16_t kColourGrey = 7;
inline constexpr std::uint16_t kColourBrightGreen = 10;
inline constexpr std::uint16_t kColourBrightCyan = 11;
inline constexpr std::uint16_t kColourBrightRed = 12;
inline constexpr std::uint16_t kColourYellow = 14;
// Writes UTF-8 text to standard output, in colour when it is a terminal (the
// colour is put back before a trailing line end, so the next line starts
// plain); as WriteStdout otherwise. Callers serialise.
void WriteStdoutInColour(std::uint16_t colour, std::string_view text);

}  // namespace platform
