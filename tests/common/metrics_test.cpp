/*
 * Checks the Prometheus text that a metrics registry writes, from single values and label escapes
 * up to whole families. Tests register a family, update it through the returned handle and compare
 * what text() gives. The later tests cover registrations that must throw, updates that must change
 * nothing, and handles shared between threads.
 */
#include "common/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ValueCase {
  double value;
  const char* text;
};

TEST(MetricValueText, WritesWhatTheFormatReads) {
  const ValueCase cases[] = {
      {0, "0"},
      {1, "1"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {123456789, "123456789"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(MetricValueText(c.value), c.text) << c.text;
}

struct EscapeCase {
  const char* value;
  const char* escaped;
};

TEST(EscapeLabelValue, EscapesBackslashQuoteAndLineFeed) {
  const EscapeCase cases[] = {
      {"1000", "1000"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"\u6587", "\u6587"},  // UTF-8 stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.value), c.escaped) << c.value;
}

TEST(Metrics, WritesFamiliesInRegistrationOrder) {
  Metrics metrics;
  const Metrics::Counter commands = metrics.counter("kq_commands_total", "Replies.", "code");
  // The help text holds a line feed and a backslash; both must come out escaped, or the HELP
  // comment would break over two lines.
  const Metrics::Gauge up = metrics.gauge("kq_up", "Up.\nSecond \\ line");
  // Series "0" is expected ahead of "1007" although 1007 is added first. Two adds of the default 1
  // and one add of 2 both give 2.
  commands.add("1007");
  commands.add("0", 2);
  commands.add("1007");
  up.set(1);
  EXPECT_EQ(metrics.text(),
            "# HELP kq_commands_total Replies.\n"
            "# TYPE kq_commands_total counter\n"
            "kq_commands_total{code=\"0\"} 2\n"
            "kq_commands_total{code=\"1007\"} 2\n"
            "# HELP kq_up Up.\\nSecond \\\\ line\n"
            "# TYPE kq_up gauge\n"
            "kq_up 1\n");
}

TEST(Metrics, AFamilyWithoutLabelsShowsZeroFromTheStart) {
  Metrics metrics;
  metrics.counter("kq_reconnects_total", "Reconnects.");
  metrics.gauge("kq_orders", "Orders.", "state");  // no series until set
  EXPECT_EQ(metrics.text(),
            "# HELP kq_reconnects_total Reconnects.\n"
            "# TYPE kq_reconnects_total counter\n"
            "kq_reconnects_total 0\n"
            "# HELP kq_orders Orders.\n"
            "# TYPE kq_orders gauge\n");
}

TEST(Metrics, HistogramBucketsAreCumulativeAndABoundBelongsToItsBucket) {
  Metrics metrics;
  const auto duration = metrics.histogram("kq_seconds", "Durations.", {0.125, 1});
  // With bounds 0.125 and 1, the value 0.125 counts in its own bucket, so the counts are 2, then 3
  // with 0.5, then 4 with 7.0. The values are exact in binary, so the sum prints as 7.6875 without
  // rounding noise.
  for (double value : {0.0625, 0.125, 0.5, 7.0}) duration.observe(value);
  EXPECT_EQ(metrics.text(),
            "# HELP kq_seconds Durations.\n"
            "# TYPE kq_seconds histogram\n"
            "kq_seconds_bucket{le=\"0.125\"} 2\n"
            "kq_seconds_bucket{le=\"1\"} 3\n"
            "kq_seconds_bucket{le=\"+Inf\"} 4\n"
            "kq_seconds_sum 7.6875\n"
            "kq_seconds_count 4\n");
}

TEST(Metrics, LabelledHistogramPutsItsLabelBeforeLe) {
  Metrics metrics;
  const auto duration = metrics.histogram("kq_seconds", "D.", {1}, "platform");
  duration.observe(2, "pub\"win");
  EXPECT_NE(metrics.text().find("kq_seconds_bucket{platform=\"pub\\\"win\",le=\"+Inf\"} 1\n"),
            std::string::npos)
      << metrics.text();
}

TEST(Metrics, DefaultHandlesAndNegativeCountsChangeNothing) {
  Metrics metrics;
  const auto counter = metrics.counter("kq_total", "T.");
  // A counter may not go down, so the -1 is dropped and the total stays 0.
  counter.add({}, -1);
  // A default-constructed handle belongs to no registry, so its updates must be harmless and leave
  // no trace.
  Metrics::Counter().add();
  Metrics::Gauge().set(1);
  Metrics::Histogram().observe(1);
  EXPECT_NE(metrics.text().find("kq_total 0\n"), std::string::npos);
}

struct BadRegistration {
  const char* name;
  const char* label;
};

TEST(Metrics, RefusesNamesTheFormatDoesNotAllow) {
  // An empty label means a family without labels, so the first three cases fail on the name:
  // empty, leading digit, hyphen. The others fail on the label: leading digit, double underscore,
  // colon.
  const BadRegistration cases[] = {
      {"", ""}, {"1kq", ""}, {"kq-x", ""}, {"kq", "1a"}, {"kq", "__name"}, {"kq", "a:b"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, so that a name already taken cannot be the reason for the
    // exception.
    Metrics metrics;
    EXPECT_THROW(metrics.counter(c.name, "h", c.label), std::invalid_argument) << c.name << c.label;
  }
  Metrics metrics;
  metrics.gauge("kq", "h");
  // The name is taken by a gauge, and a second family of another type may not share it.
  EXPECT_THROW(metrics.counter("kq", "h"), std::invalid_argument);
  EXPECT_THROW(metrics.histogram("kq_h", "h", {1, 0.5}), std::invalid_argument);
  // The histogram writes le itself for the bucket bounds, so a caller's label of that name would
  // appear twice in one series.
  EXPECT_THROW(metrics.histogram("kq_h", "h", {1}, "le"), std::invalid_argument);
}

TEST(Metrics, UpdatesFromManyThreadsAreAllCounted) {
  Metrics metrics;
  const auto counter = metrics.counter("kq_total", "T.", "code");
  const auto histogram = metrics.histogram("kq_seconds", "D.", Metrics::DurationBuckets());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        counter.add("0");
        histogram.observe(0.001);
        // Every hundredth pass also writes the text, so reads overlap with updates from the other
        // threads. Four threads with 1000 passes must still give exactly 4000.
        if (i % 100 == 0) metrics.text();
      }
    });
  }
  // The threads use the registry and handles by reference; the final text is exact only after all
  // have ended.
  for (auto& thread : threads) thread.join();
  const std::string text = metrics.text();
  EXPECT_NE(text.find("kq_total{code=\"0\"} 4000\n"), std::string::npos);
  EXPECT_NE(text.find("kq_seconds_count 4000\n"), std::string::npos);
}

}  // namespace
