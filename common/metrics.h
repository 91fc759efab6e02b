// The service's metrics, kept in memory and written in the Prometheus text
// exposition format 0.0.4 on request: counters, gauges and histograms with
// fixed buckets, each with at most one label. No I/O: the control route
// sends the text.
//
// Families are registered once, at wiring time, before any thread uses
// them; registering a name twice, or a name or label that the format does
// not allow, throws std::invalid_argument. The handles are cheap copies that
// stay valid for the registry's life; a default-constructed handle does
// nothing, so an owner built without metrics needs no special case.
//
// Threads: any thread may update through a handle and call text() while
// others update; one lock guards everything (updates are a map lookup).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Metrics final {
 public:
  enum class Type { kCounter, kGauge, kHistogram };

  // Upper bounds in seconds for request durations: 5 ms to 60 s.
  static const std::vector<double>& DurationBuckets();

  class Counter final {
   public:
    Counter() = default;
    // Adds amount (not negative) to the series of labelValue.
    void add(const std::string& labelValue = {}, double amount = 1.0) const;

   private:
    friend class Metrics;
    Counter(Metrics* owner, std::size_t family) : mOwner(owner), mFamily(family) {}
    Metrics* mOwner = nullptr;
    std::size_t mFamily = 0;
  };

  class Gauge final {
   public:
    Gauge() = default;
    void set(const std::string& labelValue, double value) const;
    void set(double value) const { set({}, value); }

   private:
    friend class Metrics;
    Gauge(Metrics* owner, std::size_t family) : mOwner(owner), mFamily(family) {}
    Metrics* mOwner = nullptr;
    std::size_t mFamily = 0;
  };

  class Histogram final {
   public:
    Histogram() = default;
    void observe(double value, const std::string& labelValue = {}) const;
    // False for a default-constructed handle, which observes nothing.
    explicit operator bool() const { return mOwner != nullptr; }

   private:
    friend class Metrics;
    Histogram(Metrics* owner, std::size_t family) : mOwner(owner), mFamily(family) {}
    Metrics* mOwner = nullptr;
    std::size_t mFamily = 0;
  };

  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // labelName empty: the family has one series without labels.
  Counter counter(const std::string& name, const std::string& help,
                  const std::string& labelName = {});
  Gauge gauge(const std::string& name, const std::string& help, const std::string& labelName = {});
  // bounds ascending; "+Inf" is added.
  Histogram histogram(const std::string& name, const std::string& help,
                      std::vector<double> bounds, const std::string& labelName = {});

  // Every family in registration order, its series in label order. A
  // family without labels shows its series from the start (at 0); one with
  // a label shows the values it has seen.
  std::string text() const;

 private:
  struct Series {
    double value = 0;                   // counter, gauge; histogram: the sum
    std::vector<std::uint64_t> counts;  // histogram: per bucket, not cumulative
    std::uint64_t count = 0;            // histogram: observations
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::string labelName;
    std::vector<double> bounds;
    std::map<std::string, Series> series;
  };

  std::size_t add(Family family);
  Series& seriesOf(std::size_t family, const std::string& labelValue);  // mLock held
  void write(const Family& family, std::string* out) const;              // mLock held

  mutable std::mutex mLock;
  std::vector<Family> mFamilies;
};

// A sample value as the format writes it: shortest round-trip decimal,
// "NaN", "+Inf", "-Inf".
std::string MetricValueText(double value);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(const std::string& value);
