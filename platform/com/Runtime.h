#pragma once
// The COM runtime stand-in: per-thread initialisation, object creation
// through a class table, and per-thread error information.

#include "platform/com/Bstr.h"
#include "platform/com/Unknown.h"

#include <cstdint>
#include <functional>

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// Initialises COM for the calling thread. S_OK the first time, S_FALSE when
// the thread is already initialised in the same model (the count goes up
// either way), RPC_E_CHANGED_MODE for the other model (the count stays).
// reserved must be null (E_INVALIDARG otherwise).
[[nodiscard]] HRESULT CoInitializeEx(void* reserved, DWORD coinit);
// Balances one successful CoInitializeEx; the last one drops the thread's
// error information. Does nothing on a thread that is not initialised.
void CoUninitialize();

// Creates an object of a registered class and asks it for iid.
// CO_E_NOTINITIALIZED on a thread without COM, REGDB_E_CLASSNOTREG for an
// unknown class, E_POINTER for a null object pointer, E_INVALIDARG for an
// outer object (aggregation is not supported), E_NOINTERFACE when the
// object lacks iid. *object is null on every failure.
[[nodiscard]] HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                                       void** object);

// A factory gives a new object with one reference, or null when memory runs out.
using ClassFactory = std::function<IUnknown*()>;
// Adds (or replaces) a class in the process-wide class table. Classes
// register themselves during static initialisation. Gives the
// registration's serial number, never 0 and never given twice.
std::uint64_t CoRegisterClass(REFCLSID clsid, ClassFactory factory);
// The serial number of clsid's current registration, 0 when it has none:
// a class can tell whether a later registration replaced it. Takes no lock.
std::uint64_t CoClassSerial(REFCLSID clsid);

// Error information: a description that a failing call leaves for its caller.
struct IErrorInfo : IUnknown {
  // The description as a new BSTR the caller frees.
  [[nodiscard]] virtual HRESULT GetDescription(BSTR* description) = 0;
};
extern const IID IID_IErrorInfo;

// Takes the thread's error information: S_OK and one reference in *info,
// or S_FALSE and null when there is none. Taking it clears it.
[[nodiscard]] HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);
// Sets the thread's error information (null clears it).
[[nodiscard]] HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);

namespace com {
// Clears the thread's error information; every stand-in call does this first.
void ClearErrorInfo();
// Sets the thread's error information to a new record with this description.
void SetErrorDescription(std::u16string_view description);
}  // namespace com
