// heap_trim.hpp -- returning free memory once connections stop ending

#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace http {

// Called as a connection ends. Once no connection has ended for a second, the
// memory that the finished load left in malloc's free lists goes back to the
// system, so that a burst of connections does not raise resident memory for
// good. The wait runs on `loop`; a steady churn of connections costs one timer
// wake-up a second, and no trim until it stops.
// Does nothing on a thread that is not one of the server's event loops.
void TrimHeapOnceQuiet(const boost::asio::any_io_executor& loop);

// Marks this thread as one of the server's event loops for as long as it lives.
// Elsewhere (a test's or a fuzzer's own loop) no timer is left behind to keep
// the loop running after its last connection.
class HeapTrimOnThisThread {
 public:
  HeapTrimOnThisThread();
  ~HeapTrimOnThisThread();
  HeapTrimOnThisThread(const HeapTrimOnThisThread&) = delete;
  HeapTrimOnThisThread& operator=(const HeapTrimOnThisThread&) = delete;
};

}  // namespace http
