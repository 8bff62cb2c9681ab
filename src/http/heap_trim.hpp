#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace web {

// Called as a connection ends. Once no connection has ended for a second, the
// memory that the finished load left in malloc's free lists goes back to the
// system, so that a burst of connections does not raise resident memory for
// good. The wait runs on `loop`; a steady churn of connections costs one timer
// wake-up a second, and no trim until it stops.
void TrimHeapOnceQuiet(const boost::asio::any_io_executor& loop);

}  // namespace web
