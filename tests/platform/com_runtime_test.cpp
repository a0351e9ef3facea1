/*
 * Tests the COM runtime: initialisation counted per thread, creation of registered classes,
 * reference counts and the error record of each thread. TestThing is registered under its CLSID
 * before the tests run, and CoCreateInstance finds it there. The fixture notes the live object
 * count before each test and compares it afterwards, so a test must release what it creates; it
 * also undoes the main thread's remaining initialisations.
 */
#include "platform/com/Runtime.h"

#include "platform/com/Guards.h"
#include "platform/com/Object.h"
#include "platform/com/TestSeam.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const IID IID_ITestThing = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from IID_ITestThing in the last byte alone, so a lookup that compared less than the
// whole identifier would take one for the other.
const IID IID_IOther = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
const CLSID CLSID_TestThing = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};
const CLSID CLSID_Unknown = {0x44444444, 0x5555, 0x6666, {9, 9, 9, 9, 9, 9, 9, 9}};

struct ITestThing : IUnknown {
  virtual int Value() = 0;
};

class TestThing final : public com::Object<ITestThing, IID_ITestThing> {
 public:
  int Value() override { return 42; }
};

// Registration happens while this constant is initialised, once for the process. The factory hands
// out a new object with its creating reference.
const bool kRegistered = [] {
  CoRegisterClass(CLSID_TestThing,
                  [] { return static_cast<IUnknown*>(com::NewObject<TestThing>()); });
  return true;
}();

// Every test leaves no object alive and the thread without COM.
class ComRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRegistered);
    startObjects_ = com::test::LiveObjectCount();
    // A count left by an earlier test would turn the first S_OK into S_FALSE.
    ASSERT_EQ(com::test::CoInitializeCount(), 0);
  }
  // The last uninitialise also drops the thread's error record, so it comes before the objects are
  // counted.
  void TearDown() override {
    while (com::test::CoInitializeCount() > 0) CoUninitialize();
    EXPECT_EQ(com::test::LiveObjectCount(), startObjects_);
  }

 private:
  long startObjects_ = 0;
};

std::u16string DescriptionOf(IErrorInfo* info) {
  com::Bstr text;
  EXPECT_EQ(info->GetDescription(text.Put()), S_OK);
  // Copied out, because text frees the string when the function returns.
  return std::u16string(text.View());
}

// A repeated call in the same model answers S_FALSE but still counts and needs its own
// CoUninitialize. The refused call does not count, which is why three calls leave the count at 2.
TEST_F(ComRuntime, CountsInitialisationPerThreadAndRefusesTheOtherModel) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(com::test::CoInitializeCount(), 2);

  // Another thread starts uninitialised and may choose the other model.
  std::thread([] {
    EXPECT_EQ(com::test::CoInitializeCount(), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(com::test::CoInitializeCount(), 0);
  }).join();

  CoUninitialize();
  EXPECT_EQ(com::test::CoInitializeCount(), 1);
  CoUninitialize();
  EXPECT_EQ(com::test::CoInitializeCount(), 0);
  CoUninitialize();  // unbalanced: nothing happens
  EXPECT_EQ(com::test::CoInitializeCount(), 0);

  // Once fully uninitialised, the other model is free to take.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
}

TEST_F(ComRuntime, RefusesAReservedPointer) {
  int reserved = 0;
  EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
  EXPECT_EQ(com::test::CoInitializeCount(), 0);
}

TEST_F(ComRuntime, CreateInstanceRefusals) {
  struct Case {
    const char* name;
    bool initialise;
    const CLSID* clsid;
    const IID* iid;
    bool outer;
    DWORD context;
    HRESULT expected;
  };
  const Case cases[] = {
      {"thread without COM", false, &CLSID_TestThing, &IID_ITestThing, false, CLSCTX_ALL,
       CO_E_NOTINITIALIZED},
      {"unknown class", true, &CLSID_Unknown, &IID_IUnknown, false, CLSCTX_ALL,
       REGDB_E_CLASSNOTREG},
      {"interface the object lacks", true, &CLSID_TestThing, &IID_IOther, false, CLSCTX_ALL,
       E_NOINTERFACE},
      {"outer object", true, &CLSID_TestThing, &IID_ITestThing, true, CLSCTX_ALL, E_INVALIDARG},
      {"no context", true, &CLSID_TestThing, &IID_ITestThing, false, 0, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.initialise) {
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    IUnknown* outer = c.outer ? reinterpret_cast<IUnknown*>(0x1) : nullptr;
    // Starts as a non-null marker, so the null checked below must have been written by the refused
    // call.
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(*c.clsid, outer, c.context, *c.iid, &object), c.expected);
    EXPECT_EQ(object, nullptr);
    // Keeps the rows independent: the count is zero again before the next one.
    if (c.initialise) CoUninitialize();
  }
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, IID_ITestThing, nullptr),
            E_POINTER);
}

TEST_F(ComRuntime, CreatesARegisteredClassWithOneReference) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  const long before = com::test::LiveObjectCount();
  com::ComPtr<ITestThing> thing;
  ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing,
                             thing.PutVoid()),
            S_OK);
  EXPECT_EQ(thing->Value(), 42);
  EXPECT_EQ(com::test::LiveObjectCount(), before + 1);

  com::ComPtr<IUnknown> same;
  ASSERT_EQ(thing->QueryInterface(IID_IUnknown, same.PutVoid()), S_OK);
  EXPECT_EQ(static_cast<void*>(same.Get()), static_cast<void*>(thing.Get()));
  EXPECT_EQ(thing->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  // QueryInterface added a reference, which has to go before the count is checked.
  same.Reset();
  // The creating reference is the only one left: releasing it ends the object.
  EXPECT_EQ(thing->AddRef(), 2u);
  EXPECT_EQ(thing->Release(), 1u);
  thing.Reset();
  EXPECT_EQ(com::test::LiveObjectCount(), before);
}

// Eight threads each add and drop 10000 references. A single lost update would leave the count
// off, and the final Release would not answer 0. The creating reference keeps the object alive
// throughout.
TEST_F(ComRuntime, ReferencesFromManyThreadsBalance) {
  const long before = com::test::LiveObjectCount();
  TestThing* thing = com::NewObject<TestThing>();
  ASSERT_NE(thing, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([thing] {
      for (int i = 0; i < 10000; ++i) {
        thing->AddRef();
        thing->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(com::test::LiveObjectCount(), before + 1);
  EXPECT_EQ(thing->Release(), 0u);
  EXPECT_EQ(com::test::LiveObjectCount(), before);
}

// Objects are counted where they are made and where they end: the count of
// the process holds across threads that make objects for others to end,
// and across threads that have finished, or are still running.
TEST_F(ComRuntime, LiveObjectsAreCountedAcrossThreads) {
  const long before = com::test::LiveObjectCount();
  // One thread makes 64 objects, a second ends the 32 at even indexes, then the main thread ends
  // the 32 at odd ones, so the count stands 64, 32 and 0 above the start.
  std::vector<TestThing*> made(64);
  std::thread maker([&] {
    for (TestThing*& thing : made) thing = com::NewObject<TestThing>();
  });
  // The join also makes the pointers written by the thread visible here.
  maker.join();  // finished, its objects still alive
  EXPECT_EQ(com::test::LiveObjectCount(), before + 64);

  std::mutex mutex;
  std::condition_variable cv;
  bool done = false, release = false;
  std::thread ender([&] {
    for (std::size_t i = 0; i < made.size(); i += 2) made[i]->Release();
    std::unique_lock lock(mutex);
    done = true;
    cv.notify_all();
    // The predicate covers wake-ups without cause and a notification sent before the wait began.
    cv.wait(lock, [&] { return release; });  // still running while counted
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
  EXPECT_EQ(com::test::LiveObjectCount(), before + 32);
  for (std::size_t i = 1; i < made.size(); i += 2) made[i]->Release();
  EXPECT_EQ(com::test::LiveObjectCount(), before);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so ender either sees it when it checks or is already waiting when the
    // notification comes.
    release = true;
  }
  cv.notify_all();
  ender.join();
  EXPECT_EQ(com::test::LiveObjectCount(), before);
}

TEST_F(ComRuntime, ErrorInfoIsTakenOnceAndClearedByEachCall) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // A marker again: with no record to give, the call must write null.
  IErrorInfo* info = reinterpret_cast<IErrorInfo*>(0x1);
  EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
  EXPECT_EQ(info, nullptr);

  com::SetErrorDescription(u"first");
  com::SetErrorDescription(u"second");  // replaces, never stacks
  com::ComPtr<IErrorInfo> taken;
  ASSERT_EQ(GetErrorInfo(0, taken.Put()), S_OK);
  EXPECT_EQ(DescriptionOf(taken.Get()), u"second");
  EXPECT_EQ(GetErrorInfo(0, taken.Put()), S_FALSE);  // taking it cleared it

  com::SetErrorDescription(u"stale");
  com::ClearErrorInfo();
  EXPECT_EQ(GetErrorInfo(0, taken.Put()), S_FALSE);

  // A record handed back with SetErrorInfo is the one taken next.
  com::SetErrorDescription(u"kept");
  ASSERT_EQ(GetErrorInfo(0, taken.Put()), S_OK);
  // Taking emptied the slot, so the record has to be put back; the same pointer comes out again,
  // not a copy.
  ASSERT_EQ(SetErrorInfo(0, taken.Get()), S_OK);
  com::ComPtr<IErrorInfo> again;
  ASSERT_EQ(GetErrorInfo(0, again.Put()), S_OK);
  EXPECT_EQ(again.Get(), taken.Get());
  EXPECT_EQ(GetErrorInfo(0, nullptr), E_POINTER);
}

TEST_F(ComRuntime, LastUninitialiseDropsErrorInfoAndThreadsKeepTheirOwn) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  com::SetErrorDescription(u"main thread");

  std::thread([] {
    com::ComPtr<IErrorInfo> none;
    // The main thread's record is invisible here, and the one set next must not replace it. This
    // thread never initialised COM, so setting a record does not depend on that.
    EXPECT_EQ(GetErrorInfo(0, none.Put()), S_FALSE);
    com::SetErrorDescription(u"other thread");
  }).join();

  CoUninitialize();  // not the last one: the record stays
  com::ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
  EXPECT_EQ(DescriptionOf(info.Get()), u"main thread");

  com::SetErrorDescription(u"left behind");
  // This is the last one: the count goes from 1 to 0 and the record goes with it.
  CoUninitialize();
  EXPECT_EQ(GetErrorInfo(0, info.Put()), S_FALSE);
}

}  // namespace
