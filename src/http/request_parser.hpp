// request_parser.hpp -- the request head as the relay reads it: Beast's parser, kept small, and the
// checks of the request line that Beast leaves undone
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/limits.hpp"

namespace http {

// Keeps only what the relay needs of a request. Header fields are looked at and
// dropped, so no field size or count can make the parser allocate or throw.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(size_t headLimit = kMaxHeadBytes) {
    header_limit(static_cast<std::uint32_t>(headLimit));
    body_limit(boost::none);  // enforced below, where the handler can report it
  }

  std::string method;
  std::string target;
  std::string authorization;
  int version = 11;
  bool expectContinue = false;
  std::string body;

  // Collecting keeps the body for the handler; skipping drops it. Both stop at `limit` bytes.
  void collectBody(size_t limit) {
    collect_ = true;
    limit_ = limit;
  }
  void skipBody(size_t limit) {
    collect_ = false;
    limit_ = limit;
  }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view methodText, string_view requestTarget,
                       int httpVersion, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  size_t on_body_impl(string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override {
    return take(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t take(string_view data, error_code& ec);

  bool collect_ = false;
  size_t limit_ = 0;
  size_t received_ = 0;
  bool sawTransferEncoding_ = false;
  bool lastCodingChunked_ = false;
};

enum class RequestLine { Complete, NeedMore, Idle, Malformed, UnsupportedVersion, TooLong };

// Looks at what the buffer holds of a request line, dropping the empty lines a
// client may send before it. Idle means only empty lines came: the connection
// goes back to waiting without a buffer. NeedMore: the line has not ended yet.
// `searched` is how much of the buffer is known to hold no line feed, so that a
// line sent a byte at a time is not searched again from its start each time.
// A line longer than `headLimit` with no end yet is TooLong.
RequestLine ExamineRequestLine(boost::beast::flat_buffer& buffer, size_t& searched,
                               size_t headLimit = kMaxHeadBytes);

}  // namespace http
