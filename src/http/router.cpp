// router.cpp -- routing by path: clean-path redirects, 404, the registered handlers

#include "http/router.hpp"

#include <vector>

#include "base/hex.hpp"

namespace http {
namespace {

// Takes a request from its raw target to a handler. Serve asks the guard, splits off the query,
// decodes the path once and cleans it. A path that cleaning changes is answered with a redirect,
// escaped again for the Location header; an unchanged one is looked up in the route map.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The path and query of a request-target in origin form or absolute form.
struct SplitTarget {
  std::string_view path;
  std::string_view query;
};

SplitTarget splitTarget(std::string_view target) {
  const size_t scheme = target.find("://");
  if (!target.empty() && target.front() != '/' && scheme != std::string_view::npos) {
    const size_t pathStart = target.find_first_of("/?#", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
  }
  target = target.substr(0, target.find('#'));
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%4" is refused, "%41" gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hex::DigitValue(path[i + 1]), lo = hex::DigitValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // The percent sign and question mark are not kept, so a decoded "?" goes out as "%3F" and
    // cannot start a query.
    if (keptInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      hex::AppendByte(out, c, hex::Case::Upper);
    }
  }
  return out;
}

namespace {

// Whether the path is already its own clean form: rooted, with no empty, "." or
// ".." segment but for one trailing slash. Nearly every request's path is.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t i = 1;
  // A trailing slash puts `i` at the end, so "/a/" passes without an empty segment being seen;
  // "/a//" fails.
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view segment = path.substr(i, end - i);
    if (segment.empty() || segment == "." || segment == "..") return false;
    i = end + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view segment = path.substr(i, end - i);
    if (segment == "..") {
      // At the root there is nothing to pop, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    i = end + 1;
  }
  std::string out;
  for (std::string_view s : segments) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  // "/a/../b//" gives "/b/", while "/a/." ends in a dot and gives "/a".
  if (path.back() == '/') out.push_back('/');
  return out;
}

void Router::Handle(std::string path, Handler handler) {
  // Registering a path again destroys its old handler, so don't do it while a request is suspended
  // in that handler: its coroutine may still use the captures.
  routes_.insert_or_assign(std::move(path), std::move(handler));
}

boost::asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  // A guard that returns false must have filled in `w` already, as nothing is added here.
  if (guard_ && !guard_(w, r)) co_return;
  const SplitTarget target = splitTarget(r.Target());
  const std::optional<std::string> path = DecodePath(target.path);
  if (!path) {
    w.Error("400 Bad Request: malformed escape in path", 400);
    co_return;
  }
  const std::string clean = CleanPath(*path);
  if (clean != *path) {
    std::string location = EscapePath(clean);
    if (!target.query.empty()) {
      location.push_back('?');
      location.append(target.query);
    }
    w.SetHeader("Location", location);
    if (r.Method() == "GET") {
      w.SetHeader("Content-Type", "text/html; charset=utf-8");
      w.Reply(301, "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n");
    } else {
      w.Reply(301, "");
    }
    co_return;
  }
  // The match is exact: "/a" and "/a/" are both clean, and each needs its own route.
  if (const auto route = routes_.find(clean); route != routes_.end()) {
    co_await route->second(w, r);
    co_return;
  }
  w.Error("404 page not found", 404);
}

}  // namespace http
