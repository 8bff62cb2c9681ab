// Any request-target through decoding, cleaning and routing. The first line of
// the input is the method, the rest the target.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/router.hpp"

namespace {

class FuzzRequest final : public http::Request {
 public:
  FuzzRequest(std::string method, std::string target)
      : method_(std::move(method)), target_(std::move(target)) {}
  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  boost::asio::awaitable<Body> ReadBody() override { co_return Body{}; }

 private:
  std::string method_, target_;
};

boost::asio::awaitable<void> answer(http::ResponseWriter& w, http::Request&) {
  w.Reply(200, "routed\n");
  co_return;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static http::Router router = [] {
    http::Router r;
    r.Handle("/notify", answer);
    return r;
  }();
  static boost::asio::io_context io;

  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  FuzzRequest request(input.substr(0, eol), eol == std::string::npos ? "" : input.substr(eol + 1));
  http::ResponseWriter w;
  boost::asio::co_spawn(io, router.Serve(w, request), boost::asio::detached);
  io.restart();
  io.run();

  // A redirect always points at a path that is already clean, so following it
  // never redirects again.
  if (w.Status() == 301) {
    std::string location;
    for (const auto& [name, value] : w.HeaderFields()) {
      if (name == "Location") location = value;
    }
    const std::string path = location.substr(0, location.find('?'));
    const auto decoded = http::DecodePath(path);
    if (!decoded || http::CleanPath(*decoded) != *decoded) __builtin_trap();
  }
  if (!w.Written()) __builtin_trap();
  return 0;
}
