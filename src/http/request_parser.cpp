// request_parser.cpp -- the request head as the relay reads it: Beast's parser, kept small, and the
// checks of the request line that Beast leaves undone
#include "http/request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <string_view>

#include "base/ascii_case.hpp"
#include "base/trim.hpp"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

bool endsInChunked(beast::string_view value) {
  const size_t comma = value.rfind(',');
  const beast::string_view last =
      comma == beast::string_view::npos ? value : value.substr(comma + 1);
  return ascii_case::EqualsIgnoringCase(trim::Blanks(last), "chunked");
}

bool isVersionToken(std::string_view v) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

// The request line must end in CRLF after a version of the form HTTP/d.d; only
// HTTP/1.x is spoken. Beast would answer a bare LF with a version error, and
// wait forever for the rest of a version shorter than eight characters.
RequestLine checkRequestLine(std::string_view line) {
  if (line.size() < 2 || line[line.size() - 2] != '\r') return RequestLine::Malformed;
  line.remove_suffix(2);
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return RequestLine::Malformed;
  const std::string_view version = line.substr(space + 1);
  if (!isVersionToken(version)) return RequestLine::Malformed;
  return version[5] == '1' ? RequestLine::Complete : RequestLine::UnsupportedVersion;
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, string_view methodText, string_view requestTarget,
                                    int httpVersion, error_code&) {
  method.assign(methodText);
  target.assign(requestTarget);
  version = httpVersion;
}

void RequestParser::on_field_impl(bhttp::field name, string_view, string_view value, error_code&) {
  // HTTP/1.0 has no interim answers, so only 1.1 clients are told to go on.
  if (name == bhttp::field::expect && version >= 11 &&
      ascii_case::EqualsIgnoringCase(value, "100-continue")) {
    expectContinue = true;
  }
  if (name == bhttp::field::authorization) authorization.assign(value);
  if (name == bhttp::field::transfer_encoding) {
    sawTransferEncoding_ = true;
    lastCodingChunked_ = endsInChunked(value);
  }
}

// A body whose last coding is not chunked has no length anyone can agree on;
// taking it as absent would let its bytes pass for the next request.
void RequestParser::on_header_impl(error_code& ec) {
  if (sawTransferEncoding_ && !lastCodingChunked_) ec = bhttp::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  if (length && *length > limit_) {
    ec = bhttp::error::body_limit;
  } else if (length && collect_) {
    body.reserve(std::min<std::uint64_t>(*length, 1 << 20));
  }
}

size_t RequestParser::take(string_view data, error_code& ec) {
  if (data.size() > limit_ - received_) {
    ec = bhttp::error::body_limit;
    return 0;
  }
  received_ += data.size();
  if (collect_) body.append(data.data(), data.size());
  return data.size();
}

RequestLine ExamineRequestLine(beast::flat_buffer& buffer, size_t& searched, size_t headLimit) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  size_t blank = 0;
  while (data.substr(blank, 2) == "\r\n") blank += 2;
  if (blank > 0) {
    buffer.consume(blank);
    data.remove_prefix(blank);
    searched = 0;
  }
  if (data.empty() && blank > 0) return RequestLine::Idle;
  if (const size_t end = data.find('\n', searched); end != std::string_view::npos) {
    return checkRequestLine(data.substr(0, end + 1));
  }
  searched = data.size();
  return data.size() > headLimit ? RequestLine::TooLong : RequestLine::NeedMore;
}

}  // namespace http
