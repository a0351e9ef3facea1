// Cost of one message of the system: build the packet's tree, stream it
// without header into an in-memory stream (as the client and the server do)
// and destroy it; beside a baseline that appends the same text to a string.
// Heap allocations are counted by replacing the global allocation functions.

#include "soap/SoapHttpPacket.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <string>

namespace {

// Running total since the program started. It is never reset, so a reader takes the difference of
// two readings. The increment is a plain one, so the figure holds while one thread allocates; no
// benchmark registered below asks for more.
std::size_t g_allocations = 0;

// malloc may answer a request for 0 bytes with null, which would look like a failure here; asking
// for 1 byte keeps null meaning out of memory only. A request counts even when it then throws.
void* CountedAllocate(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Each new expression through these two forms counts once. Direct malloc calls and over-aligned
// new do not pass through here and stay out of the count.
void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
// The memory comes from malloc, so every form of delete has to end in free. Releases are not
// counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Trees and baselines share these values, so changing one changes both sides of the comparison in
// RunMessage.
const std::string kServiceNamespace = "localhost:8080";
const std::string kServiceUrl = "http://localhost:8080/TarvoSoap/TarvoSoapExtension.dll";
const std::string kMethodName = "GetRemoteTime";
const std::string kTimeText = "2000-9-6T13:5:9";

// The client's request tree, streamed without header.
std::string RequestMessage() {
  // The third value comes out as "localhost:8080#GetRemoteTime". Building these strings is part of
  // the measured cost, though the header they serve is not streamed.
  const SoapPacketInfo info{kServiceUrl, "TarvoSoapRequest", kServiceNamespace + "#" + kMethodName,
                            kMethodName};
  auto packet = std::make_unique<CSoapHttpPacket>(info);
  (void)packet->m_envelope->SetAttribute(kEncodingStyleAttribute, true);
  LONG id = kNoNamespaceId;
  // The id received here ties the method element to the prefix m, so this has to come before
  // AddChild. A failed step ends the program instead of timing half a message.
  if (packet->m_envelope->AddNamespace(kServiceNamespace, "m", &id) != S_OK) std::abort();
  CSoapIndependentElement* method = nullptr;
  if (packet->m_envelope->m_body->AddChild(kMethodName, id, &method) != S_OK) std::abort();
  std::ostringstream out;
  (void)packet->Stream(&out, true);
  return out.str();
}

// The server's GetRemoteTime response tree, streamed without header.
std::string ResponseMessage() {
  // No SetAttribute call here: encodingStyle, which the baseline expects, comes from the
  // envelope's construction.
  auto packet = std::make_unique<CSoapHttpPacket>(SoapPacketInfo{"none", "none", "", "none"});
  LONG id = kNoNamespaceId;
  if (packet->m_envelope->AddNamespace(kServiceNamespace, "m", &id) != S_OK) std::abort();
  CSoapIndependentElement* method = nullptr;
  if (packet->m_envelope->m_body->AddChild(kMethodName + "Response", id, &method) != S_OK) {
    std::abort();
  }
  CSoapEmbeddedElement* value = nullptr;
  // Without a namespace id the element is written as plain <return>, with no prefix.
  if (method->AddChild("return", kNoNamespaceId, &value) != S_OK) std::abort();
  value->SetText(kTimeText, false);
  std::ostringstream out;
  (void)packet->Stream(&out, true);
  return out.str();
}

// Has to match the streamed tree byte for byte, down to the order of the attributes: the
// envelope's namespace, then m, then encodingStyle.
void AppendEnvelopeOpening(std::string& text, bool withMethodNamespace) {
  text += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
  text += kSoapEnvelopeNamespaceUri;
  text += '"';
  if (withMethodNamespace) {
    text += " xmlns:m=\"";
    text += kServiceNamespace;
    text += '"';
  }
  text += " SOAP-ENV:encodingStyle=\"";
  text += kSoapEncodingNamespaceUri;
  text += "\"><SOAP-ENV:Body>";
}

std::string RequestBaseline() {
  std::string text;
  AppendEnvelopeOpening(text, true);
  text += "<m:";
  text += kMethodName;
  // A method without children closes itself, with a blank before the slash.
  text += " /></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return text;
}

std::string ResponseBaseline() {
  // Nothing is reserved, so each regrowth of the string shows up in the baseline's allocations.
  std::string text;
  AppendEnvelopeOpening(text, true);
  text += "<m:";
  text += kMethodName;
  text += "Response><return>";
  text += kTimeText;
  text += "</return></m:";
  text += kMethodName;
  text += "Response></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return text;
}

// Runs one way of producing a message, after checking it against the baseline's text.
void RunMessage(benchmark::State& state, std::string (*produce)(), std::string (*baseline)()) {
  const std::string expected = baseline();
  // This trial message also takes any first-use set-up out of the timed loop.
  if (produce() != expected) {
    state.SkipWithError("the message differs from the baseline text");
    return;
  }
  // Read after the check, so the expected text and the trial message are not counted.
  const std::size_t before = g_allocations;
  for (auto _ : state) {
    std::string text = produce();
    // Without these two the optimizer could drop a text nobody reads. The string dies at the end
    // of each pass, so freeing it is timed too.
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  // The total is divided by the iterations: 3000 allocations over 1000 messages show as 3.
  state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(g_allocations - before),
                                                    benchmark::Counter::kAvgIterations);
  state.counters["bytes/msg"] = static_cast<double>(expected.size());
  state.SetItemsProcessed(state.iterations());
}

void BM_RequestPacket(benchmark::State& state) {
  RunMessage(state, RequestMessage, RequestBaseline);
}
void BM_RequestBaseline(benchmark::State& state) {
  // Checked against itself, so only the packet benchmarks can fail the comparison.
  RunMessage(state, RequestBaseline, RequestBaseline);
}
void BM_ResponsePacket(benchmark::State& state) {
  RunMessage(state, ResponseMessage, ResponseBaseline);
}
void BM_ResponseBaseline(benchmark::State& state) {
  RunMessage(state, ResponseBaseline, ResponseBaseline);
}

BENCHMARK(BM_RequestPacket);
BENCHMARK(BM_RequestBaseline);
BENCHMARK(BM_ResponsePacket);
BENCHMARK(BM_ResponseBaseline);

}  // namespace

BENCHMARK_MAIN();
