/*
 * Keeps two stores behind the free functions: a record per thread, with its initialisation count,
 * model and pending error object, and one class table for the process. Registration copies the
 * table, edits the copy and publishes it; creation looks the class up in the published copy, runs
 * its factory and asks the result for the wanted interface. Creation needs an initialised thread,
 * while registration and the error functions do not check for one.
 */
#include "platform/com/Runtime.h"

#include "platform/com/Guards.h"
#include "platform/com/Object.h"
#include "platform/com/TestSeam.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

const IID IID_IErrorInfo = {
    0x7a3c0002, 0x5e1d, 0x4c2b, {0x9a, 0x10, 0x54, 0x61, 0x72, 0x76, 0x6f, 0x02}};

namespace {

constexpr DWORD kModelBit = COINIT_APARTMENTTHREADED;
// The platform's other flags (no OLE1 DDE, speed over memory) change
// nothing here but are accepted.
constexpr DWORD kKnownFlags = 0x2 | 0x4 | 0x8;
// A context needs just one of these bits: CLSCTX_ALL (0x17) leaves 0x7 and passes, while 0x10
// alone leaves 0 and is refused.
constexpr DWORD kInprocOrLocal = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

struct ThreadState {
  int initCount = 0;
  DWORD model = 0;
  com::ComPtr<IErrorInfo> errorInfo;
};

// Built at a thread's first call; a record still held when the thread ends is released by the
// ComPtr's destructor.
ThreadState& State() {
  thread_local ThreadState state;
  return state;
}

struct ClassEntry {
  CLSID clsid;
  ClassFactory factory;
  std::uint64_t serial;
};

// Every object creation reads the table, registrations are rare: readers
// take the current snapshot without a lock, and a registration publishes a
// new one. Snapshots are never freed, since a reader may still be in one;
// the few registrations of a process keep a few small vectors.
struct ClassSnapshot {
  std::vector<ClassEntry> entries;
};

// Built on first use, so classes may register from any static initialiser.
struct ClassTable {
  std::atomic<const ClassSnapshot*> current{nullptr};
  std::mutex mutex;  // registrations only
  std::vector<std::unique_ptr<ClassSnapshot>> snapshots;
  std::uint64_t lastSerial = 0;
};

ClassTable& Classes() {
  static ClassTable table;
  return table;
}

// The entry stays valid without a lock because a published snapshot is neither changed nor freed.
// The acquire load pairs with the release store in CoRegisterClass, so a reader sees the entries
// fully built.
const ClassEntry* FindClass(REFCLSID clsid) {
  const ClassSnapshot* snapshot = Classes().current.load(std::memory_order_acquire);
  if (snapshot == nullptr) return nullptr;
  for (const ClassEntry& entry : snapshot->entries) {
    if (entry.clsid == clsid) return &entry;
  }
  return nullptr;
}

class ErrorRecord final : public com::Object<IErrorInfo, IID_IErrorInfo> {
 public:
  explicit ErrorRecord(std::u16string description) : description_(std::move(description)) {}

  HRESULT GetDescription(BSTR* description) override {
    if (description == nullptr) return E_POINTER;
    *description = SysAllocStringView(description_);
    return *description == nullptr ? E_OUTOFMEMORY : S_OK;
  }

 private:
  std::u16string description_;
};

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coinit) {
  if (reserved != nullptr || (coinit & ~kKnownFlags) != 0) return E_INVALIDARG;
  ThreadState& state = State();
  const DWORD model = coinit & kModelBit;
  // The model is fixed only while the count is above 0; after the last CoUninitialize a thread may
  // pick the other one.
  if (state.initCount == 0) {
    state.model = model;
    state.initCount = 1;
    return S_OK;
  }
  if (state.model != model) return RPC_E_CHANGED_MODE;
  ++state.initCount;
  return S_FALSE;
}

void CoUninitialize() {
  ThreadState& state = State();
  if (state.initCount == 0) return;
  if (--state.initCount == 0) state.errorInfo.Reset();
}

int com::test::CoInitializeCount() { return State().initCount; }

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr || (context & kInprocOrLocal) == 0) return E_INVALIDARG;
  if (State().initCount == 0) return CO_E_NOTINITIALIZED;

  const ClassEntry* entry = FindClass(clsid);
  if (entry == nullptr || !entry->factory) return REGDB_E_CLASSNOTREG;

  IUnknown* created = nullptr;
  try {
    created = entry->factory();
  } catch (const std::bad_alloc&) {
    created = nullptr;
  }
  if (created == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = created->QueryInterface(iid, object);
  // Drops the factory's reference. On success the count went 1, 2, 1 and the caller holds the last
  // one; on failure it goes 1, 0 and the object deletes itself.
  created->Release();
  if (FAILED(hr)) *object = nullptr;
  return hr;
}

std::uint64_t CoRegisterClass(REFCLSID clsid, ClassFactory factory) {
  ClassTable& table = Classes();
  std::lock_guard lock(table.mutex);
  auto next = std::make_unique<ClassSnapshot>();
  if (const ClassSnapshot* current = table.current.load(std::memory_order_relaxed)) {
    next->entries = current->entries;
  }
  // Registering A, B, then A again gives 1, 2, 3: A keeps its place in the vector but now carries
  // 3.
  const std::uint64_t serial = ++table.lastSerial;
  bool replaced = false;
  for (ClassEntry& entry : next->entries) {
    if (entry.clsid == clsid) {
      entry.factory = std::move(factory);
      entry.serial = serial;
      replaced = true;
      break;
    }
  }
  if (!replaced) next->entries.push_back({clsid, std::move(factory), serial});
  // If push_back threw after the store, next would free a snapshot that readers may already be
  // using.
  table.snapshots.reserve(table.snapshots.size() + 1);  // nothing throws once it is published
  table.current.store(next.get(), std::memory_order_release);
  table.snapshots.push_back(std::move(next));
  return serial;
}

std::uint64_t CoClassSerial(REFCLSID clsid) {
  const ClassEntry* entry = FindClass(clsid);
  return entry == nullptr ? 0 : entry->serial;
}

// The thread's reference moves to the caller without an AddRef, so a second call in a row gives
// S_FALSE.
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  *info = State().errorInfo.Detach();
  return *info != nullptr ? S_OK : S_FALSE;
}

HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) {
  if (reserved != 0) return E_INVALIDARG;
  // AddRef comes before the old record is let go, so passing the record already held cannot
  // destroy it. The old one is released on return, once the new one is in place.
  if (info != nullptr) info->AddRef();
  com::ComPtr<IErrorInfo> previous = std::move(State().errorInfo);
  *State().errorInfo.Put() = info;
  return S_OK;
}

namespace com {

void ClearErrorInfo() { State().errorInfo.Reset(); }

void SetErrorDescription(std::u16string_view description) {
  ThreadState& state = State();
  state.errorInfo.Reset();
  // Copying the text can throw before NewObject is entered, hence this try; when NewObject itself
  // runs out of memory it stores null. Both leave the thread without a record.
  try {
    *state.errorInfo.Put() = NewObject<ErrorRecord>(std::u16string(description));
  } catch (const std::bad_alloc&) {
    // No record is better than a stale one.
  }
}

}  // namespace com
