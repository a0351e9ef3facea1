#include "platform/com/Unknown.h"

#include "platform/com/TestSeam.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

// Our own identifier; nothing outside this process ever sees it.
const IID IID_IUnknown = {0x7a3c0001, 0x5e1d, 0x4c2b, {0x9a, 0x10, 0x54, 0x61, 0x72, 0x76, 0x6f, 0x01}};

namespace {

// Births and deaths of objects are counted in a slot of the thread where
// they happen, so threads making objects at once do not share a counter;
// the count of the process is the sum of the slots. A slot outlives its
// thread and goes to the next new thread, keeping what it counted (an
// object may die on another thread than its own, so a slot may hold less
// than zero).
struct alignas(64) Slot {
  std::atomic<long> count{0};
};

struct Slots {
  std::mutex mutex;
  std::deque<Slot> all;  // never shrinks: addresses stay valid
  std::vector<Slot*> unused;
};

// Never destroyed: threads may finish after static destruction has begun.
Slots& AllSlots() {
  static Slots* const slots = new Slots;
  return *slots;
}

// Plain pointer: still usable by counts made while the thread's other
// thread-local objects are destroyed, after the slot went back.
thread_local Slot* t_slot = nullptr;

// Hands the thread's slot back when the thread ends.
struct SlotReturn {
  SlotReturn() = default;
  SlotReturn(const SlotReturn&) = delete;
  SlotReturn& operator=(const SlotReturn&) = delete;
  ~SlotReturn() {
    Slots& slots = AllSlots();
    std::lock_guard lock(slots.mutex);
    slots.unused.push_back(t_slot);
  }
};

Slot* TakeSlot() {
  Slots& slots = AllSlots();
  Slot* slot = nullptr;
  {
    std::lock_guard lock(slots.mutex);
    if (slots.unused.empty()) {
      slot = &slots.all.emplace_back();
      slots.unused.reserve(slots.all.size());  // a thread's end never allocates
    } else {
      slot = slots.unused.back();
      slots.unused.pop_back();
    }
  }
  t_slot = slot;
  thread_local SlotReturn giveBack;
  return slot;
}

}  // namespace

long com::test::LiveObjectCount() {
  Slots& slots = AllSlots();
  std::lock_guard lock(slots.mutex);
  long total = 0;
  for (const Slot& slot : slots.all) total += slot.count.load(std::memory_order_acquire);
  return total;
}

namespace com::detail {
void CountObject(int delta) {
  Slot* slot = t_slot != nullptr ? t_slot : TakeSlot();
  // The slot is shared only after its thread ended, so this add is almost
  // always on a line no other core holds.
  slot->count.fetch_add(delta, std::memory_order_acq_rel);
}
}  // namespace com::detail
