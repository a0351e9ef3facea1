// The extension in-process: one HttpExtensionProc call for the client's
// GetRemoteTime request through a control block of our own, without any
// HTTP around it.
//
//   extension_bench [benchmark flags]   Google Benchmark timings
//   extension_bench --calls=N [--vary | --namespaces]
//                                       exactly N calls, then exit (for
//                                       bench/callgrind); 0 on success.
//                                       --vary: the body's blanks change
//                                       every call (64 distinct bodies), so
//                                       no call is one the thread just saw;
//                                       --namespaces: every call has a method
//                                       namespace of its own (N distinct)
#include "extension/IsapiExports.h"
#include "platform/isapi/ControlBlock.h"
#include "tests/support/TestData.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kClientNamespace = "localhost:8080";
constexpr std::string_view kReplyStart = "<SOAP-ENV:Envelope";
constexpr std::string_view kReplyMethod = "<m:GetRemoteTimeResponse><return>";

// One request as a web server hands it over, through the host's own control
// block: the body, the SOAPAction header, and the reply from WriteClient.
class Call {
 public:
  explicit Call(std::string method = "POST", std::size_t blanks = 0,
                std::string_view methodNamespace = kClientNamespace)
      : block_(Request(std::move(method), blanks, methodNamespace)) {}

  // Runs the call once; true when the extension answered with a
  // GetRemoteTime response.
  bool Run() { return Send() == HSE_STATUS_SUCCESS && IsResponse(); }

  // Runs the call once and gives the extension's status.
  DWORD Send() {
    const DWORD status = HttpExtensionProc(block_.Ecb());
    reply_ = block_.TakeReply();
    return status;
  }

  bool IsResponse() const {
    return std::string_view(reply_).starts_with(kReplyStart) &&
           reply_.find(kReplyMethod) != std::string::npos;
  }

  const std::string& reply() const { return reply_; }

 private:
  // The client's request, with blanks (dropped on load) before the method
  // and the method namespace in the SOAPAction value and the body.
  static isapi::RequestInfo Request(std::string method, std::size_t blanks,
                                    std::string_view methodNamespace) {
    isapi::RequestInfo request;
    request.method = std::move(method);
    request.protocol = "HTTP/1.1";
    request.headers = {{"Host", "localhost:8080"},
                       {"Content-Type", "text/xml"},
                       {"SOAPAction", std::string(methodNamespace) + "#GetRemoteTime"}};
    request.body = testsupport::ClientRequest();  // as the client sends it
    constexpr std::string_view kBody = "<SOAP-ENV:Body>";
    request.body.insert(request.body.find(kBody) + kBody.size(), blanks, ' ');
    const std::string declared = "\"" + std::string(kClientNamespace) + "\"";
    request.body.replace(request.body.find(declared), declared.size(),
                         "\"" + std::string(methodNamespace) + "\"");
    return request;
  }

  isapi::ControlBlock block_;
  std::string reply_;
};

// Loads the extension the way a host does before its first request.
bool StartExtension() {
  HSE_VERSION_INFO version{};
  return GetExtensionVersion(&version) != FALSE;
}

void BM_GetRemoteTime(benchmark::State& state) {
  Call call;
  for (auto _ : state) {
    if (!call.Run()) {
      state.SkipWithError(("no GetRemoteTime response: " + call.reply()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Several threads at once, as the host calls it: shows contention inside
// the extension and the stand-ins.
BENCHMARK(BM_GetRemoteTime)->ThreadRange(1, 8)->UseRealTime();

void BM_Banner(benchmark::State& state) {
  Call call("GET");
  for (auto _ : state) {
    if (call.Send() != HSE_STATUS_SUCCESS || call.reply().empty()) {
      state.SkipWithError("no banner");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// The other verbs' banner: the floor of a call into the extension.
BENCHMARK(BM_Banner);

}  // namespace

// Makes count calls and nothing else; bench/callgrind collects costs inside
// this function only. C linkage keeps its name plain for valgrind.
extern "C" __attribute__((noinline)) int tarvo_bench_run_calls(std::deque<Call>& calls,
                                                               long count) {
  int failures = 0;
  for (long i = 0; i < count; ++i) {
    if (!calls[static_cast<std::size_t>(i) % calls.size()].Run()) ++failures;
  }
  return failures;
}

int main(int argc, char** argv) {
  constexpr std::string_view kCallsFlag = "--calls=";
  long calls = -1;
  bool vary = false;
  bool namespaces = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--vary") vary = true;
    if (arg == "--namespaces") namespaces = true;
    if (!arg.starts_with(kCallsFlag)) continue;
    const std::string_view value = arg.substr(kCallsFlag.size());
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), calls);
    if (ec != std::errc{} || end != value.data() + value.size() || calls < 0) {
      std::fprintf(stderr, "extension_bench: --calls: '%s' is not a count\n", argv[i] + 8);
      return 64;
    }
  }

  if (!StartExtension()) {
    std::fprintf(stderr, "extension_bench: GetExtensionVersion refused the load\n");
    return 1;
  }

  if ((vary || namespaces) && calls < 0) {
    std::fprintf(stderr, "extension_bench: --vary and --namespaces go with --calls=N\n");
    return 64;
  }
  if (calls >= 0) {
    // One call outside the counted ones: first-use set-up (the parser's
    // tables, lazy symbol binding) is not part of a call's cost.
    Call warm;
    if (!warm.Run()) {
      std::fprintf(stderr, "extension_bench: no GetRemoteTime response: %s\n",
                   warm.reply().c_str());
      return 1;
    }
    std::deque<Call> requests;
    if (namespaces) {
      for (long i = 0; i < calls; ++i) {
        requests.emplace_back("POST", 0, "urn:tarvo-bench:" + std::to_string(i));
      }
    } else {
      for (std::size_t blanks = 0; blanks < (vary ? 64u : 1u); ++blanks) {
        requests.emplace_back("POST", blanks);
      }
    }
    const int failures = tarvo_bench_run_calls(requests, calls);
    std::printf("extension_bench: %ld calls, %d without a GetRemoteTime response\n", calls,
                failures);
    (void)TerminateExtension(HSE_TERM_MUST_UNLOAD);
    return failures == 0 ? 0 : 1;
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 64;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)TerminateExtension(HSE_TERM_MUST_UNLOAD);
  return 0;
}
