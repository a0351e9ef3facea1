#pragma once
// Small bounded caches of the replies the request handler writes, one set
// per thread, so that no lock is taken and nothing is shared. A reply is a
// pure function of the request body, the SOAPAction value and the time
// text, and the time text (digits, "-", "T", ":") passes the response
// document's parse and rendering unchanged: a cached reply keeps the bytes
// around it and the time is put in per call.

#include "platform/win32/Win32.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A reply and the status the handler returns with it. A GetRemoteTime
// response (timed) is head, the result text, tail; any other reply is head.
struct CachedReply {
  DWORD status = 0;
  bool timed = false;
  std::string head;
  std::string tail;
};

// Up to Capacity entries, found by key; a new key in a full cache takes the
// place of the oldest. Key needs Bytes() and an Assign(...) that a Put
// passes its key arguments to.
template <class Key, std::size_t Capacity>
class RecentReplies {
 public:
  // The reply of the first entry whose key matches, or null.
  template <class Match>
  const CachedReply* Find(Match match) const {
    for (const Entry& entry : entries_) {
      if (match(entry.key)) return &entry.reply;
    }
    return nullptr;
  }

  // Adds an entry; the strings of a replaced one keep their storage.
  template <class... KeyArgs>
  void Put(const CachedReply& reply, const KeyArgs&... key) {
    Entry* entry = nullptr;
    if (entries_.size() < Capacity) {
      entry = &entries_.emplace_back();
    } else {
      entry = &entries_[next_];
      next_ = (next_ + 1) % Capacity;
    }
    entry->key.Assign(key...);
    entry->reply.status = reply.status;
    entry->reply.timed = reply.timed;
    entry->reply.head.assign(reply.head);
    entry->reply.tail.assign(reply.tail);
  }

  std::size_t Size() const { return entries_.size(); }

  // The text bytes the entries hold (keys and replies).
  std::size_t Bytes() const {
    std::size_t bytes = 0;
    for (const Entry& entry : entries_) {
      bytes += entry.key.Bytes() + entry.reply.head.size() + entry.reply.tail.size();
    }
    return bytes;
  }

  void Clear() {
    entries_.clear();
    next_ = 0;
  }

 private:
  struct Entry {
    Key key;
    CachedReply reply;
  };
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

// What the calling thread's caches hold. For tests.
struct ReplyCacheSizes {
  std::size_t requests = 0;  // (body, SOAPAction) -> reply
  std::size_t outcomes = 0;  // (namespace URI, method name) -> response or fault
  std::size_t faults = 0;    // HRESULT -> method fault
  std::size_t bytes = 0;     // text bytes of all three
};
ReplyCacheSizes ThreadReplyCacheSizes();

// Turns the caches on or off for the whole process (on by default); off,
// every call takes the full path. They are off by themselves while the
// document class is not the library's own. For tests and benchmarks.
void SetReplyCaching(bool on);
