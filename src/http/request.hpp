// request.hpp -- a request as a handler sees it

#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace http {

// What a handler sees of one request. The body is not read until the handler asks
// for it, so a refused path never waits for an upload it will not use.
class Request {
 public:
  struct Body {
    std::string text;
    MaybeError error;
  };

  virtual ~Request() = default;

  virtual std::string_view Method() const = 0;
  // The request-target exactly as it stood in the request line.
  virtual std::string_view Target() const = 0;

  // The Authorization header's value, empty when there is none.
  virtual std::string_view Authorization() const { return {}; }
  // The peer's address and port, as the log shows them.
  virtual std::string Peer() const { return {}; }

  // Reads the whole body; on failure `error` says why and the connection closes after the answer.
  virtual boost::asio::awaitable<Body> ReadBody() = 0;
};

}  // namespace http
