/*
 * Keeps metric families in one vector and renders them as text. Registration checks a family,
 * appends it and returns a handle holding the registry pointer and the family's index. Updates
 * through a handle take the registry's lock, find or create the series for the label value and
 * change it there. Rendering takes the same lock and walks the families, so registration, updates
 * and output never overlap.
 */
#include "common/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

bool NameStart(char c, bool colonAllowed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':');
}

// Digits are allowed after the first character only: "http_2xx" passes, "2xx" does not. Metric
// names may hold colons, label names may not.
bool ValidName(const std::string& name, bool colonAllowed) {
  if (name.empty() || !NameStart(name[0], colonAllowed)) return false;
  return std::all_of(name.begin(), name.end(), [colonAllowed](char c) {
    return NameStart(c, colonAllowed) || (c >= '0' && c <= '9');
  });
}

// HELP text escapes only the backslash and the line feed.
std::string EscapeHelp(const std::string& help) {
  std::string out;
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const char* TypeName(Metrics::Type type) {
  switch (type) {
    case Metrics::Type::kCounter: return "counter";
    case Metrics::Type::kGauge: return "gauge";
    case Metrics::Type::kHistogram: return "histogram";
  }
  return "untyped";
}

// `{name="value"}` with an extra label for histogram buckets; empty when
// there are no labels at all.
std::string Labels(const std::string& name, const std::string& value, const std::string& le = {}) {
  // For name "route", value "a" and le "0.5" the result is {route="a",le="0.5"}; without a label
  // name it is {le="0.5"}. The bound needs no escaping, as it is number text or "+Inf".
  std::string labels;
  if (!name.empty()) labels = name + "=\"" + EscapeLabelValue(value) + "\"";
  if (!le.empty()) labels += (labels.empty() ? "" : ",") + std::string("le=\"") + le + "\"";
  return labels.empty() ? labels : "{" + labels + "}";
}

}  // namespace

std::string MetricValueText(double value) {
  // NaN and infinities are handled first because fmt would write "nan" and "inf", not the spelling
  // of the format.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    // The double quote is escaped here, unlike in HELP text, because the value is written between
    // double quotes and would end early.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

const std::vector<double>& Metrics::DurationBuckets() {
  static const std::vector<double> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                               1,     2.5,  5,     10,   30,  60};
  return kBuckets;
}

// Every check runs before the push, so a rejected family leaves the registry unchanged. The result
// is an index rather than a pointer because the vector may move its elements as it grows.
std::size_t Metrics::add(Family family) {
  if (!ValidName(family.name, true)) {
    throw std::invalid_argument("metric name " + family.name);
  }
  // Prometheus reserves label names starting with two underscores for itself, and "le" would clash
  // with the label that each histogram bucket line carries.
  if (!family.labelName.empty() &&
      (!ValidName(family.labelName, false) || family.labelName.rfind("__", 0) == 0 ||
       (family.type == Type::kHistogram && family.labelName == "le"))) {
    throw std::invalid_argument("metric label " + family.labelName);
  }
  // Observing finds the bucket by binary search, which needs ascending bounds.
  if (!std::is_sorted(family.bounds.begin(), family.bounds.end())) {
    throw std::invalid_argument("metric buckets of " + family.name);
  }
  std::lock_guard<std::mutex> hold(mLock);
  for (const Family& known : mFamilies) {
    if (known.name == family.name) throw std::invalid_argument("metric " + family.name + " twice");
  }
  // Read before the move below, which may leave the label name empty.
  const bool unlabelled = family.labelName.empty();
  mFamilies.push_back(std::move(family));
  if (unlabelled) seriesOf(mFamilies.size() - 1, {});
  return mFamilies.size() - 1;
}

Metrics::Counter Metrics::counter(const std::string& name, const std::string& help,
                                  const std::string& labelName) {
  return Counter(this, add({name, help, Type::kCounter, labelName, {}, {}}));
}

Metrics::Gauge Metrics::gauge(const std::string& name, const std::string& help,
                              const std::string& labelName) {
  return Gauge(this, add({name, help, Type::kGauge, labelName, {}, {}}));
}

Metrics::Histogram Metrics::histogram(const std::string& name, const std::string& help,
                                      std::vector<double> bounds, const std::string& labelName) {
  return Histogram(this, add({name, help, Type::kHistogram, labelName, std::move(bounds), {}}));
}

// Creates the series on first use. A family without a label ignores the label value, so all its
// updates reach the one series under the empty key. The caller must hold the lock, as the map may
// change.
Metrics::Series& Metrics::seriesOf(std::size_t family, const std::string& labelValue) {
  Family& owner = mFamilies[family];
  Series& series = owner.series[owner.labelName.empty() ? std::string() : labelValue];
  if (owner.type == Type::kHistogram && series.counts.empty()) {
    // One slot per bound plus a last one for values above them all.
    series.counts.assign(owner.bounds.size() + 1, 0);
  }
  return series;
}

void Metrics::Counter::add(const std::string& labelValue, double amount) const {
  // Written as a negated comparison so that NaN is dropped along with negative amounts; a counter
  // must not fall.
  if (mOwner == nullptr || !(amount >= 0)) return;
  std::lock_guard<std::mutex> hold(mOwner->mLock);
  mOwner->seriesOf(mFamily, labelValue).value += amount;
}

void Metrics::Gauge::set(const std::string& labelValue, double value) const {
  if (mOwner == nullptr) return;
  std::lock_guard<std::mutex> hold(mOwner->mLock);
  mOwner->seriesOf(mFamily, labelValue).value = value;
}

void Metrics::Histogram::observe(double value, const std::string& labelValue) const {
  // A NaN has no place among the bounds and would turn the sum into NaN for good.
  if (mOwner == nullptr || std::isnan(value)) return;
  std::lock_guard<std::mutex> hold(mOwner->mLock);
  const std::vector<double>& bounds = mOwner->mFamilies[mFamily].bounds;
  Series& series = mOwner->seriesOf(mFamily, labelValue);
  // A value on a bound belongs to that bucket (le: less or equal).
  const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
  // With bounds 0.1 and 0.5, a value of 0.3 lands in slot 1 and 2.0 in slot 2, the one beyond the
  // bounds.
  ++series.counts[static_cast<std::size_t>(bucket)];
  ++series.count;
  series.value += value;
}

std::string Metrics::text() const {
  // Held for the whole text, so the buckets, sum and count of a histogram agree with each other.
  std::lock_guard<std::mutex> hold(mLock);
  std::string out;
  for (const Family& family : mFamilies) write(family, &out);
  return out;
}

void Metrics::write(const Family& family, std::string* out) const {
  *out += "# HELP " + family.name + " " + EscapeHelp(family.help) + "\n";
  *out += "# TYPE " + family.name + " " + TypeName(family.type) + "\n";
  for (const auto& [labelValue, series] : family.series) {
    if (family.type != Type::kHistogram) {
      *out += family.name + Labels(family.labelName, labelValue) + " " +
              MetricValueText(series.value) + "\n";
      continue;
    }
    // Slots are stored separately but the format wants running totals: counts 2, 1, 4 are written
    // as 2, 3, 7, and the "+Inf" line equals the observation count.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < series.counts.size(); ++i) {
      cumulative += series.counts[i];
      const std::string le =
          i < family.bounds.size() ? MetricValueText(family.bounds[i]) : std::string("+Inf");
      *out += family.name + "_bucket" + Labels(family.labelName, labelValue, le) + " " +
              std::to_string(cumulative) + "\n";
    }
    const std::string labels = Labels(family.labelName, labelValue);
    *out += family.name + "_sum" + labels + " " + MetricValueText(series.value) + "\n";
    *out += family.name + "_count" + labels + " " + std::to_string(series.count) + "\n";
  }
}
