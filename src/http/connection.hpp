#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace web {

// Serves the requests of one accepted connection in turn until either side closes it.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router);

}  // namespace web
