#pragma once
// The host's counters in the Prometheus text exposition format (version
// 0.0.4): requests by extension and status, their durations, bytes in and
// out, and the process_* metrics of Prometheus's client libraries. Counting
// is a few relaxed atomic additions per request.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

// The Content-Type of the exposition.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Upper bounds of the request duration histogram, in seconds.
inline constexpr std::array<double, 12> kDurationBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};

// The extension label of requests that reach no extension (unknown paths,
// requests refused before routing); never a URL path, which begins with "/".
inline constexpr const char* kNoExtensionLabel = "none";

// Values the exposition shows beside the counters, read when it is made.
struct MetricsGauges {
  std::size_t requestsInFlight = 0;  // the scrape's own request not among them
  std::size_t openConnections = 0;
};

class Metrics {
 public:
  // One label per extension URL path, in the order of the host's mounts;
  // requests that reach none count as extension=kNoExtensionLabel.
  Metrics(std::vector<std::string> extensionPaths, std::string version);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Counts one answered request. extension is an index into the paths, or
  // the number of paths for a request no extension served.
  void Count(std::size_t extension, unsigned status, std::chrono::nanoseconds duration,
             std::size_t bytesIn, std::size_t bytesOut);

  // Counts a connection closed because its reply's send made no progress
  // for the send timeout.
  void CountSendTimeout() { sendTimeouts_.fetch_add(1, std::memory_order_relaxed); }

  // The whole exposition, every line ending in "\n".
  std::string Render(const MetricsGauges& gauges) const;

 private:
  // The statuses the host answers with; anything else counts as "other".
  static constexpr std::array<unsigned, 11> kStatuses = {200, 400, 404, 413, 414, 431,
                                                         500, 501, 503, 505, 0};

  struct PerExtension {
    std::array<std::atomic<std::uint64_t>, kStatuses.size()> byStatus{};
  };

  std::vector<std::string> labels_;
  std::string version_;
  std::unique_ptr<PerExtension[]> extensions_;
  std::array<std::atomic<std::uint64_t>, kDurationBuckets.size()> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> durationNanos_{0};
  std::atomic<std::uint64_t> bytesIn_{0};
  std::atomic<std::uint64_t> bytesOut_{0};
  std::atomic<std::uint64_t> sendTimeouts_{0};
};

}  // namespace host
