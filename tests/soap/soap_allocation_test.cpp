#include "soap/SoapHttpPacket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

// This binary replaces the global allocation functions so that a test can make
// the n-th allocation, or every allocation of one size, fail, and can see in
// which order objects are freed.
namespace {

long g_allocationsLeft = -1;    // -1: no limit
std::size_t g_failingSize = 0;  // 0: none

constexpr std::size_t kMaxRecorded = 256;
void* g_freed[kMaxRecorded];
std::size_t g_freedCount = 0;
bool g_recording = false;

void* Allocate(std::size_t size) {
  if (g_failingSize != 0 && size == g_failingSize) throw std::bad_alloc();
  if (g_allocationsLeft == 0) throw std::bad_alloc();
  if (g_allocationsLeft > 0) --g_allocationsLeft;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void Free(void* p) {
  if (p == nullptr) return;
  if (g_recording && g_freedCount < kMaxRecorded) g_freed[g_freedCount++] = p;
  std::free(p);
}

// Lets `allowed` allocations through from here on, then fails every one.
class AllocationLimit {
 public:
  explicit AllocationLimit(long allowed) { g_allocationsLeft = allowed; }
  ~AllocationLimit() { g_allocationsLeft = -1; }
};

// Fails every allocation of exactly `size` bytes.
class FailingSize {
 public:
  explicit FailingSize(std::size_t size) { g_failingSize = size; }
  ~FailingSize() { g_failingSize = 0; }
};

}  // namespace

// The whole family, nothrow forms included: a form left out comes from the
// runtime and may be freed here (GoogleTest 1.15 allocates with nothrow new).
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

namespace {

std::string Streamed(CSoapElement& element) {
  std::ostringstream out;
  EXPECT_EQ(element.Stream(&out), S_OK);
  return out.str();
}

// A name too long for the string's own storage, so copying it allocates too.
const std::string kLongName = "GetRemoteTimeResponseWithALongName";

TEST(AllocationTest, AddChildFailingAtEveryAllocationLeavesTheTreeAsItWas) {
  CSoapEnvelope envelope(nullptr);
  CSoapIndependentElement* method = nullptr;
  ASSERT_EQ(envelope.m_body->AddChild("Call", kNoNamespaceId, &method), S_OK);
  CSoapEmbeddedElement* existing = nullptr;
  ASSERT_EQ(method->AddChild("v", kNoNamespaceId, &existing), S_OK);

  // Each case adds one child and tells whether its out parameter was left alone.
  struct Case {
    const char* name;
    std::function<HRESULT(bool& untouched)> add;
  };
  const Case cases[] = {
      {"independent element on the body",
       [&](bool& untouched) {
         CSoapIndependentElement* child = method;
         const HRESULT result = envelope.m_body->AddChild(kLongName, kNoNamespaceId, &child);
         untouched = child == method;
         return result;
       }},
      {"embedded element on an independent element",
       [&](bool& untouched) {
         CSoapEmbeddedElement* child = existing;
         const HRESULT result = method->AddChild(kLongName, kNoNamespaceId, &child);
         untouched = child == existing;
         return result;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Streamed(envelope);
    int failures = 0;
    for (long allowed = 0;; ++allowed) {
      SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
      ASSERT_LT(allowed, 20);
      bool untouched = false;
      HRESULT result;
      {
        AllocationLimit limit(allowed);
        result = c.add(untouched);
      }
      if (result == S_OK) {
        EXPECT_FALSE(untouched);
        break;
      }
      ++failures;
      EXPECT_EQ(result, E_OUTOFMEMORY);
      EXPECT_TRUE(untouched);
      EXPECT_EQ(Streamed(envelope), before);
    }
    // The element, its name and the list's growth each can fail.
    EXPECT_GE(failures, 3);
    EXPECT_NE(Streamed(envelope).find(kLongName), std::string::npos);
  }
}

TEST(AllocationTest, AddNamespaceFailingLeavesTheSetAsItWas) {
  CSoapEnvelope envelope(nullptr);
  const std::string before = Streamed(envelope);
  const std::string longUri = "urn:a-namespace-uri-too-long-for-small-string-storage";
  // Both tables grow and both strings are copied; any of the four may fail.
  int failures = 0;
  for (long allowed = 0;; ++allowed) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
    ASSERT_LT(allowed, 20);
    CSoapEnvelope trial(nullptr);
    LONG id = 12345;
    HRESULT result;
    {
      AllocationLimit limit(allowed);
      result = trial.AddNamespace(longUri, kLongName, &id);
    }
    if (result == S_OK) break;
    ++failures;
    EXPECT_EQ(result, E_OUTOFMEMORY);
    EXPECT_EQ(id, 12345);
    EXPECT_EQ(Streamed(trial), before);
    // The failed attempt used up no index and left no half entry behind.
    ASSERT_EQ(trial.AddNamespace(longUri, "m", &id), S_OK);
    EXPECT_EQ(id, 0x10004);
    EXPECT_EQ(Streamed(trial).find(kLongName), std::string::npos);
  }
  EXPECT_GE(failures, 4);
}

TEST(AllocationTest, PacketWithoutEnvelopeWhenItCannotBeMade) {
  const SoapPacketInfo info{"server/path", "TarvoSoapRequest", "urn:x#GetRemoteTime",
                            "GetRemoteTime"};
  for (std::size_t size : {sizeof(CSoapEnvelope), sizeof(CSoapBody)}) {
    SCOPED_TRACE("failing size " + std::to_string(size));
    std::unique_ptr<CSoapHttpPacket> packet;
    {
      FailingSize failing(size);
      packet = std::make_unique<CSoapHttpPacket>(info);
    }
    EXPECT_EQ(packet->m_envelope, nullptr);
    EXPECT_EQ(packet->m_hostValue, "http://server/path");
    EXPECT_EQ(packet->m_postLine, "POST /TarvoSoapRequest HTTP/1.1\r\n");
    EXPECT_EQ(packet->m_soapActionLine, "SOAPAction: \"urn:x#GetRemoteTime\"\r\n\r\n");
    std::ostringstream out;
    EXPECT_EQ(packet->Stream(&out, false), E_POINTER);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(AllocationTest, ChildrenFinishInOrderBeforeTheirContainer) {
  CSoapEnvelope envelope(nullptr);
  CSoapBody* body = envelope.m_body.get();
  CSoapIndependentElement* first = nullptr;
  CSoapIndependentElement* second = nullptr;
  CSoapEmbeddedElement* firstValue = nullptr;
  CSoapEmbeddedElement* secondValue = nullptr;
  ASSERT_EQ(body->AddChild("first", kNoNamespaceId, &first), S_OK);
  ASSERT_EQ(first->AddChild("a", kNoNamespaceId, &firstValue), S_OK);
  ASSERT_EQ(body->AddChild("second", kNoNamespaceId, &second), S_OK);
  ASSERT_EQ(second->AddChild("b", kNoNamespaceId, &secondValue), S_OK);

  g_freedCount = 0;
  g_recording = true;
  envelope.m_body.reset();
  g_recording = false;

  const std::vector<void*> elements{firstValue, first, secondValue, second, body};
  std::vector<void*> order;
  for (std::size_t i = 0; i < g_freedCount; ++i) {
    for (void* element : elements) {
      if (g_freed[i] == element) order.push_back(element);
    }
  }
  EXPECT_EQ(order, elements);
}

}  // namespace
