#include "host/telemetry/Metrics.h"

#include "host/telemetry/ProcessMetrics.h"

#include <cstdio>

namespace host {
namespace {

// A label value with backslash, quote and line break escaped.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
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

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

Metrics::Metrics(std::vector<std::string> extensionPaths, std::string version)
    : labels_(std::move(extensionPaths)),
      version_(std::move(version)),
      extensions_(new PerExtension[labels_.size() + 1]) {
  labels_.emplace_back(kNoExtensionLabel);
}

void Metrics::Count(std::size_t extension, unsigned status, std::chrono::nanoseconds duration,
                    std::size_t bytesIn, std::size_t bytesOut) {
  if (extension >= labels_.size()) extension = labels_.size() - 1;
  std::size_t code = kStatuses.size() - 1;
  for (std::size_t i = 0; i + 1 < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) code = i;
  }
  constexpr auto relaxed = std::memory_order_relaxed;
  extensions_[extension].byStatus[code].fetch_add(1, relaxed);
  const double seconds = std::chrono::duration<double>(duration).count();
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    // Buckets are counted alone and summed when rendered.
    if (seconds <= kDurationBuckets[i]) {
      buckets_[i].fetch_add(1, relaxed);
      break;
    }
  }
  count_.fetch_add(1, relaxed);
  durationNanos_.fetch_add(static_cast<std::uint64_t>(duration.count()), relaxed);
  bytesIn_.fetch_add(bytesIn, relaxed);
  bytesOut_.fetch_add(bytesOut, relaxed);
}

std::string Metrics::Render(const MetricsGauges& gauges) const {
  constexpr auto relaxed = std::memory_order_relaxed;
  std::string out;
  out += "# HELP isapihost_requests_total Requests answered, by extension URL path and status.\n";
  out += "# TYPE isapihost_requests_total counter\n";
  for (std::size_t e = 0; e < labels_.size(); ++e) {
    for (std::size_t s = 0; s < kStatuses.size(); ++s) {
      const std::uint64_t n = extensions_[e].byStatus[s].load(relaxed);
      if (n == 0) continue;
      out += "isapihost_requests_total{extension=\"" + LabelValue(labels_[e]) + "\",code=\"" +
             (kStatuses[s] == 0 ? std::string("other") : std::to_string(kStatuses[s])) + "\"} " +
             std::to_string(n) + "\n";
    }
  }
  out += "# HELP isapihost_request_duration_seconds Time from request line to reply sent.\n";
  out += "# TYPE isapihost_request_duration_seconds histogram\n";
  // The total is read first, so no bucket exceeds +Inf while requests arrive.
  const std::uint64_t count = count_.load(relaxed);
  const std::uint64_t nanos = durationNanos_.load(relaxed);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    cumulative += buckets_[i].load(relaxed);
    if (cumulative > count) cumulative = count;
    out += "isapihost_request_duration_seconds_bucket{le=\"" + Number(kDurationBuckets[i]) +
           "\"} " + std::to_string(cumulative) + "\n";
  }
  out += "isapihost_request_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(count) + "\n";
  out +=
      "isapihost_request_duration_seconds_sum " + Number(static_cast<double>(nanos) / 1e9) + "\n";
  out += "isapihost_request_duration_seconds_count " + std::to_string(count) + "\n";
  out += "# HELP isapihost_requests_in_flight Requests between request line and reply sent.\n";
  out += "# TYPE isapihost_requests_in_flight gauge\n";
  out += "isapihost_requests_in_flight " + std::to_string(gauges.requestsInFlight) + "\n";
  out += "# HELP isapihost_open_connections Client connections open.\n";
  out += "# TYPE isapihost_open_connections gauge\n";
  out += "isapihost_open_connections " + std::to_string(gauges.openConnections) + "\n";
  out += "# HELP isapihost_received_bytes_total Request body bytes read.\n";
  out += "# TYPE isapihost_received_bytes_total counter\n";
  out += "isapihost_received_bytes_total " + std::to_string(bytesIn_.load(relaxed)) + "\n";
  out += "# HELP isapihost_sent_bytes_total Reply body bytes sent.\n";
  out += "# TYPE isapihost_sent_bytes_total counter\n";
  out += "isapihost_sent_bytes_total " + std::to_string(bytesOut_.load(relaxed)) + "\n";
  out += "# HELP isapihost_send_timeouts_total Connections closed: a reply made no progress.\n";
  out += "# TYPE isapihost_send_timeouts_total counter\n";
  out += "isapihost_send_timeouts_total " + std::to_string(sendTimeouts_.load(relaxed)) + "\n";
  out += "# HELP isapihost_build_info The host's version.\n";
  out += "# TYPE isapihost_build_info gauge\n";
  out += "isapihost_build_info{version=\"" + LabelValue(version_) + "\"} 1\n";
  out += ProcessMetricsText();
  return out;
}

}  // namespace host
