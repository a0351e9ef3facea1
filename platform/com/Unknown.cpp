#include "platform/com/Unknown.h"

#include "platform/com/TestSeam.h"

#include <atomic>

// Our own identifier; nothing outside this process ever sees it.
const IID IID_IUnknown = {0x7a3c0001, 0x5e1d, 0x4c2b, {0x9a, 0x10, 0x54, 0x61, 0x72, 0x76, 0x6f, 0x01}};

namespace {
std::atomic<long> g_liveObjects{0};
}  // namespace

long com::test::LiveObjectCount() { return g_liveObjects.load(std::memory_order_acquire); }

namespace com::detail {
void CountObject(int delta) { g_liveObjects.fetch_add(delta, std::memory_order_acq_rel); }
}  // namespace com::detail
