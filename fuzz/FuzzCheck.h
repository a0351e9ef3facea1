#pragma once
// What the fuzz targets share: a check that stops the run with a message
// (libFuzzer then keeps the input as a crash), and the stream buffers that
// swallow the library's report lines.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>

namespace fuzzsupport {

// Aborts with the failed condition and where it is, so a broken invariant is
// a crash that libFuzzer minimises like any other.
[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
  std::abort();
}

// A stream buffer that accepts and drops every byte.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Sends std::cerr to nowhere while it lives: the library writes one line per
// failing level, which would drown libFuzzer's own output.
class QuietCerr {
 public:
  QuietCerr() : saved_(std::cerr.rdbuf(&null_)) {}
  ~QuietCerr() { std::cerr.rdbuf(saved_); }
  QuietCerr(const QuietCerr&) = delete;
  QuietCerr& operator=(const QuietCerr&) = delete;

 private:
  NullBuffer null_;
  std::streambuf* saved_;
};

}  // namespace fuzzsupport

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::fuzzsupport::CheckFailed(#condition, __FILE__, __LINE__))
