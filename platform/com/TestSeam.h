#pragma once
// What tests and fuzzers read of the COM stand-in's state; production code
// has no use for it.

namespace com::test {

// How many successful CoInitializeEx calls of this thread are not yet
// balanced (0: not initialised).
int CoInitializeCount();
// Number of stand-in objects alive in this process; shows that every object
// a test creates is released.
long LiveObjectCount();

}  // namespace com::test
