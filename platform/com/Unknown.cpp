#include "platform/com/Unknown.h"

#include "platform/com/TestSeam.h"

#include <atomic>
#include <cstddef>

// Our own identifier; nothing outside this process ever sees it.
const IID IID_IUnknown = {
    0x7a3c0001, 0x5e1d, 0x4c2b, {0x9a, 0x10, 0x54, 0x61, 0x72, 0x76, 0x6f, 0x01}};

namespace {

// Births and deaths of objects are counted in a slot of the thread where
// they happen, so threads making objects at once do not share a counter;
// the count of the process is the sum of the slots. A slot outlives its
// thread and goes to a later thread, keeping what it counted (an object may
// die on another thread than its own, so a slot may hold less than zero).
// Threads beyond the table share the last slot. Nothing here has a
// destructor: counts may come while the process or the module that holds
// this code ends.
struct alignas(64) Slot {
  std::atomic<long> count{0};
  std::atomic<bool> taken{false};
};

constexpr std::size_t kSlots = 256;
Slot g_slots[kSlots];

thread_local Slot* t_slot = nullptr;  // still usable after its thread's end began

// Hands the thread's slot back when the thread ends.
struct SlotReturn {
  explicit SlotReturn(Slot* slot) : slot_(slot) {}
  SlotReturn(const SlotReturn&) = delete;
  SlotReturn& operator=(const SlotReturn&) = delete;
  ~SlotReturn() { slot_->taken.store(false, std::memory_order_release); }

 private:
  Slot* slot_;
};

Slot* TakeSlot() {
  Slot* slot = &g_slots[kSlots - 1];
  for (std::size_t i = 0; i + 1 < kSlots; ++i) {
    bool expected = false;
    if (g_slots[i].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      slot = &g_slots[i];
      thread_local SlotReturn giveBack(slot);
      break;
    }
  }
  t_slot = slot;
  return slot;
}

}  // namespace

long com::test::LiveObjectCount() {
  long total = 0;
  for (const Slot& slot : g_slots) total += slot.count.load(std::memory_order_acquire);
  return total;
}

namespace com::detail {
void CountObject(int delta) {
  Slot* slot = t_slot != nullptr ? t_slot : TakeSlot();
  // A slot is shared only after its thread ended (or past the table), so
  // this add is almost always on a line no other core holds.
  slot->count.fetch_add(delta, std::memory_order_acq_rel);
}
}  // namespace com::detail
