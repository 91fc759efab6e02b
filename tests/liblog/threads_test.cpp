// Many threads logging at once, while the day changes under them.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "tests/liblog/log_folder_test.h"

namespace liblog_test {
namespace {

using namespace std::chrono_literals;

class LogWriterThreads : public LogFolderTest {};

TEST_F(LogWriterThreads, LinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  constexpr std::size_t kRun = 300;  // long enough for a torn write to show
  setTimeOfDay(23, 59, 59);
  start();
  mLogger->writer()->SetEcho(nullptr);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string run(kRun, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LogMessage(Info, "{} {} {}", t, i, run);
    });
  }
  mEnv.advance(1s);  // midnight: the file changes while the threads write
  for (auto& thread : threads) thread.join();

  const std::regex layout(R"(\d\d:\d\d:\d\d \[Info\] (\d) (\d+) ([a-z]+))");
  std::map<int, int> nextLine;  // per thread: lines arrive in the order it wrote them
  for (const auto& path : {logPath(kToday, 0), logPath("20240316", 0)}) {
    for (const auto& line : testing_support::ReadLogLines(path)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
      const int thread = std::stoi(match[1]);
      EXPECT_EQ(std::stoi(match[2]), nextLine[thread]++) << line;
      EXPECT_EQ(match[3], std::string(kRun, static_cast<char>('a' + thread))) << line;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextLine[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace liblog_test
