#include "extension/FastPath.h"

#include "extension/CallObjects.h"
#include "extension/GetRemoteTime.h"
#include "extension/ReplyWriter.h"
#include "extension/RequestShape.h"
#include "extension/SoapAction.h"
#include "extension/SoapMethod.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guards.h"
#include "xmlservices/XmlServices.h"

#include <array>
#include <atomic>
#include <string>

namespace {

std::atomic<bool> g_fastPathOn{true};

// Bodies above this size are answered but not remembered.
constexpr std::size_t kMaxRememberedBody = 4096;
constexpr std::size_t kRememberedRequests = 8;

// A reply and the status that goes with it; a GetRemoteTime response has
// its result text put in at timeAt on every call.
struct Outcome {
  DWORD status = HSE_STATUS_SUCCESS;
  std::string text;
  std::size_t timeAt = std::string::npos;
};

// A request lately answered on this thread, and its outcome.
struct MemoEntry {
  std::string body;
  bool hasAction = false;
  std::string action;
  Outcome outcome;

  bool Matches(std::string_view b, const std::optional<std::string_view>& a) const {
    return body.size() == b.size() && hasAction == a.has_value() && (!hasAction || action == *a) &&
           std::string_view(body) == b;
  }
};

// Each thread's memo of the requests it answered last, with the room its
// replies are written in.
struct RequestMemo {
  std::array<MemoEntry, kRememberedRequests> entries;
  std::size_t used = 0;    // entries in use
  std::size_t next = 0;    // the entry a new request replaces once all are used
  Outcome computed;        // the outcome of the call at hand when none is remembered
  std::string timedReply;  // a response's text with the time of its call put in

  const Outcome* Find(std::string_view body, const std::optional<std::string_view>& action) const {
    for (std::size_t i = 0; i < used; ++i) {
      if (entries[i].Matches(body, action)) return &entries[i].outcome;
    }
    return nullptr;
  }

  // The strings of a replaced entry keep their storage.
  void Remember(std::string_view body, const std::optional<std::string_view>& action,
                const Outcome& outcome) {
    MemoEntry* slot = nullptr;
    if (used < entries.size()) {
      slot = &entries[used++];
    } else {
      slot = &entries[next];
      next = (next + 1) % entries.size();
    }
    MemoEntry& entry = *slot;
    entry.body.assign(body);
    entry.hasAction = action.has_value();
    entry.action.assign(action.value_or(std::string_view{}));
    entry.outcome.status = outcome.status;
    entry.outcome.text.assign(outcome.text);
    entry.outcome.timeAt = outcome.timeAt;
  }

  std::size_t Bytes() const {
    std::size_t bytes = computed.text.capacity() + timedReply.capacity();
    for (const MemoEntry& r : entries) {
      bytes += r.body.capacity() + r.action.capacity() + r.outcome.text.capacity();
    }
    return bytes;
  }
};

RequestMemo& ThreadMemo() {
  thread_local RequestMemo memo;
  return memo;
}

void SetHandlerFault(std::string_view error, Outcome& out) {
  out.status = HSE_STATUS_ERROR;
  out.text.clear();
  out.timeAt = std::string::npos;
  AppendHandlerFault(error, out.text);
}

void SetMethodFault(HRESULT hr, Outcome& out) {
  out.status = HSE_STATUS_SUCCESS;
  out.text.clear();
  out.timeAt = std::string::npos;
  AppendMethodFault(hr, out.text);
}

// The method's checks of a body the quick reading leaves to the document:
// loaded and checked as the full path does. nullopt when it does not load.
std::optional<HRESULT> CheckThroughDocument(std::string_view body,
                                            const std::optional<std::string_view>& soapAction,
                                            const SoapActionParts& parts) {
  const com::ComPtr<IXMLDOMDocument> request = NewRequestDocument();
  VARIANT_BOOL loaded = VARIANT_FALSE;
  (void)xmlservices::LoadAnsiXml(request.Get(), body, &loaded);
  if (loaded != VARIANT_TRUE) return std::nullopt;
  if (!soapAction) return S_OK;  // the caller answers the missing header first
  CSoapMethod method = MethodFor(parts);
  return method.CheckCall(request.Get());
}

// The outcome the full path gives for the request, into out; true when it
// holds for every later call with the same request, false when for this
// call only.
bool ComputeOutcome(std::string_view body, const std::optional<std::string_view>& soapAction,
                    Outcome& out) {
  const SoapActionParts parts = soapAction ? SplitSoapAction(*soapAction) : SoapActionParts{};
  const std::optional<RequestShape> shape = ReadRequestShape(body);
  HRESULT checked = S_OK;
  if (shape) {
    checked = shape->callName ? CheckServedCall(*shape->callName, parts.methodName) : E_UNEXPECTED;
  } else if (const std::optional<HRESULT> result = CheckThroughDocument(body, soapAction, parts)) {
    checked = *result;
  } else {
    SetHandlerFault(kRequestError, out);
    return true;
  }
  if (!soapAction) {
    SetHandlerFault(kInvalidSoapPacket, out);
    return true;
  }
  if (checked == S_OK) {
    out.status = HSE_STATUS_SUCCESS;
    out.text.clear();
    if (AppendResponseHead(parts.namespaceURI, parts.methodName, out.text)) {
      out.timeAt = out.text.size();
      AppendResponseTail(parts.methodName, out.text);
      return true;
    }
    checked = E_UNEXPECTED;
  }
  SetMethodFault(checked, out);
  // The document's own failures (memory, most of all) are this call's alone.
  return checked == E_NOTIMPL || checked == E_UNEXPECTED;
}

// The reply an outcome gives now: its text, and for a response the text
// with the current time put in, written into the memo's room.
FastReply ReplyNow(RequestMemo& memo, const Outcome& outcome) {
  if (outcome.timeAt == std::string::npos) return {outcome.status, outcome.text};
  SYSTEMTIME now{};
  GetSystemTime(&now);
  std::string& text = memo.timedReply;
  text.assign(outcome.text, 0, outcome.timeAt);
  AppendWireTimeText(now, text);
  text.append(outcome.text, outcome.timeAt);
  return {outcome.status, text};
}

}  // namespace

std::optional<FastReply> AnswerFast(std::string_view body,
                                    const std::optional<std::string_view>& soapAction) {
  // The checks on a read body stand for what this library's document shows.
  if (!g_fastPathOn.load(std::memory_order_relaxed) || !xmlservices::IsOwnDomDocumentClass()) {
    return std::nullopt;
  }
  RequestMemo& memo = ThreadMemo();
  const bool remember = body.size() <= kMaxRememberedBody;
  if (remember) {
    if (const Outcome* hit = memo.Find(body, soapAction)) return ReplyNow(memo, *hit);
  }
  if (ComputeOutcome(body, soapAction, memo.computed) && remember) {
    memo.Remember(body, soapAction, memo.computed);
  }
  return ReplyNow(memo, memo.computed);
}

void SetFastPath(bool on) { g_fastPathOn.store(on, std::memory_order_relaxed); }

std::size_t FastPathThreadBytes() { return ThreadMemo().Bytes(); }
