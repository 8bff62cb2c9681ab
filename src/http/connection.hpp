#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "http/router.hpp"

namespace web {

// The longest request line plus headers accepted; a longer head is refused with 431.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;
// The largest request body read into memory; a notification for a job on 100,000
// nodes with 80-byte names still fits.
inline constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;

// Requests whose first byte has arrived and whose answer is not yet written.
unsigned RequestsInProgress();

// From now on every answer closes its connection: the relay is stopping.
void CloseAfterEachAnswer();

// Serves the requests of one accepted connection in turn until either side closes it.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router);

}  // namespace web
