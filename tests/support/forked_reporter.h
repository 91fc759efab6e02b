// A child process that reports progress as numbers on a pipe until it is
// killed, for tests that kill a writer at a chosen moment.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testing_support {

class ForkedReporter final {
 public:
  // Sends one number to the parent; false when the parent is gone.
  using Report = std::function<bool(long)>;

  // Runs body in a child process; body never returns (it is killed or ends
  // with _exit).
  explicit ForkedReporter(const std::function<void(const Report&)>& body) {
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) return;
    mChild = fork();
    if (mChild == 0) {
      close(ends[0]);
      const int out = ends[1];
      body([out](long value) { return write(out, &value, sizeof value) == sizeof value; });
      _exit(0);
    }
    close(ends[1]);
    mPipe = ends[0];
  }
  ~ForkedReporter() {
    if (mChild > 0) killAndWait();
    if (mPipe >= 0) close(mPipe);
  }
  ForkedReporter(const ForkedReporter&) = delete;
  ForkedReporter& operator=(const ForkedReporter&) = delete;

  bool started() const { return mChild > 0 && mPipe >= 0; }
  // The next number, or false when the child ended and the pipe is empty.
  bool next(long* value) { return read(mPipe, value, sizeof *value) == sizeof *value; }
  // SIGKILLs the child and reaps it; true when it died of that signal.
  bool killAndWait() {
    kill(mChild, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(mChild, &status, 0) == mChild;
    mChild = -1;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t mChild = -1;
  int mPipe = -1;
};

}  // namespace testing_support
