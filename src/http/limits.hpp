// limits.hpp -- how much of a request the relay takes in, and what it refuses beyond that
#pragma once

#include <cstddef>

namespace http {

// The longest request line plus headers accepted; a longer head is refused with 431.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;
// The largest request body read into memory; a notification for a job on 100,000
// nodes with 80-byte names still fits.
inline constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;
// What one connection may hold unparsed: a whole head, plus room for the start of
// a body. Beast bounds neither a chunk-size line nor a trailer block, so this is
// the bound that keeps them from growing without end.
constexpr size_t BufferedBytesFor(size_t headBytes) { return headBytes + 64 * 1024; }
inline constexpr size_t kMaxBufferedBytes = BufferedBytesFor(kMaxHeadBytes);

}  // namespace http
