/*
 * Counts answered requests in relaxed atomics and renders them as exposition text. Count picks one
 * cell by extension and status, then adds to the histogram and the totals. Render loads the same
 * atomics without a lock, so a scrape taken during a Count may show that request in some figures
 * and not yet in others. The gauges come from the caller, and the process metrics are appended
 * last.
 */
#include "host/telemetry/Metrics.h"

#include "exposition/Exposition.h"
#include "host/telemetry/ProcessMetrics.h"

namespace host {
// labels_ is declared before extensions_, so its size is known when the array is made. The extra
// slot is for the label added in the body: two paths give three slots, with "none" at index 2.
Metrics::Metrics(std::vector<std::string> extensionPaths, std::string version)
    : labels_(std::move(extensionPaths)),
      version_(std::move(version)),
      extensions_(new PerExtension[labels_.size() + 1]) {
  labels_.emplace_back(kNoExtensionLabel);
}

void Metrics::Count(std::size_t extension, unsigned status, std::chrono::nanoseconds duration,
                    std::size_t bytesIn, std::size_t bytesOut) {
  // An index past the labels falls to the last one, which keeps the array access in range.
  if (extension >= labels_.size()) extension = labels_.size() - 1;
  // Starts at the last slot, "other", which the loop leaves out: a status of 302 matches nothing
  // and stays there.
  std::size_t code = kStatuses.size() - 1;
  for (std::size_t i = 0; i + 1 < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) code = i;
  }
  constexpr auto relaxed = std::memory_order_relaxed;
  extensions_[extension].byStatus[code].fetch_add(1, relaxed);
  const double seconds = std::chrono::duration<double>(duration).count();
  // A request of 0.003 s adds to the 0.005 bucket alone. One longer than 2.5 s adds to none and
  // shows only in +Inf, through count_.
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    // Buckets are counted alone and summed when rendered.
    if (seconds <= kDurationBuckets[i]) {
      buckets_[i].fetch_add(1, relaxed);
      break;
    }
  }
  count_.fetch_add(1, relaxed);
  // Summed as whole nanoseconds, so the addition is an integer one; Render divides by 1e9.
  durationNanos_.fetch_add(static_cast<std::uint64_t>(duration.count()), relaxed);
  bytesIn_.fetch_add(bytesIn, relaxed);
  bytesOut_.fetch_add(bytesOut, relaxed);
}

std::string Metrics::Render(const MetricsGauges& gauges) const {
  constexpr auto relaxed = std::memory_order_relaxed;
  std::string out;
  exposition::Exposition text(out);
  text.Family("isapihost_requests_total", "counter",
              "Requests answered, by extension URL path and status.");
  for (std::size_t e = 0; e < labels_.size(); ++e) {
    for (std::size_t s = 0; s < kStatuses.size(); ++s) {
      const std::uint64_t n = extensions_[e].byStatus[s].load(relaxed);
      // A pair of extension and status that has not occurred gets no line.
      if (n == 0) continue;
      const std::string code = kStatuses[s] == 0 ? "other" : std::to_string(kStatuses[s]);
      text.Sample("isapihost_requests_total", {{"extension", labels_[e]}, {"code", code}}, n);
    }
  }
  text.Family("isapihost_request_duration_seconds", "histogram",
              "Time from request line to reply sent.");
  // The total is read first, so no bucket exceeds +Inf while requests arrive.
  const std::uint64_t count = count_.load(relaxed);
  const std::uint64_t nanos = durationNanos_.load(relaxed);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    cumulative += buckets_[i].load(relaxed);
    // Buckets loaded after count may hold newer requests: with count at 10 and a running sum of
    // 11, 10 is written.
    if (cumulative > count) cumulative = count;
    text.Sample("isapihost_request_duration_seconds_bucket",
                {{"le", exposition::ExpositionNumber(kDurationBuckets[i])}}, cumulative);
  }
  text.Sample("isapihost_request_duration_seconds_bucket", {{"le", "+Inf"}}, count);
  text.Sample("isapihost_request_duration_seconds_sum", {}, static_cast<double>(nanos) / 1e9);
  text.Sample("isapihost_request_duration_seconds_count", {}, count);
  text.One("isapihost_requests_in_flight", "gauge", "Requests between request line and reply sent.",
           gauges.requestsInFlight);
  text.One("isapihost_open_connections", "gauge", "Client connections open.",
           gauges.openConnections);
  text.One("isapihost_received_bytes_total", "counter", "Request body bytes read.",
           bytesIn_.load(relaxed));
  text.One("isapihost_sent_bytes_total", "counter", "Reply body bytes sent.",
           bytesOut_.load(relaxed));
  text.One("isapihost_send_timeouts_total", "counter",
           "Connections closed: a reply made no progress.", sendTimeouts_.load(relaxed));
  text.Family("isapihost_build_info", "gauge", "The host's version.");
  text.Sample("isapihost_build_info", {{"version", version_}}, std::uint64_t{1});
  out += ProcessMetricsText();
  return out;
}

}  // namespace host
