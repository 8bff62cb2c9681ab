// router.hpp -- routing by path, and the path cleaning that decides redirects

#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace http {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// The clean form of a decoded path: never empty, rooted, no runs of slashes, no
// "." segments, ".." resolved without climbing above the root, and a trailing
// slash kept unless the result is the root itself.
std::string CleanPath(std::string_view path);

// Percent-decodes a path; empty when an escape is malformed.
std::optional<std::string> DecodePath(std::string_view path);

// Escapes a decoded path for a Location header, leaving the characters a path may carry.
std::string EscapePath(std::string_view path);

// Sends each request to the handler registered for its exact path. Paths not in
// clean form are redirected to it; anything else is 404.
// Looks at a request before any route does; answers it and returns false to stop it there.
using Guard = std::function<bool(ResponseWriter&, const Request&)>;

class Router {
 public:
  void Handle(std::string path, Handler handler);
  // Every request passes the guard first, so even a redirect or a 404 needs its leave.
  void SetGuard(Guard guard) { guard_ = std::move(guard); }
  boost::asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Guard guard_;
};

}  // namespace http
