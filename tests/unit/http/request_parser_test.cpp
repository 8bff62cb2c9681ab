// request_parser_test.cpp -- the request-line checks, byte by byte
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace {

using http::RequestLine;

// Runs one check on a fresh buffer holding just these bytes. If left is given, it receives how
// many bytes the check leaves in the buffer, which shows what was consumed.
RequestLine examine(std::string_view bytes, size_t* left = nullptr,
                    size_t headLimit = http::kMaxHeadBytes) {
  boost::beast::flat_buffer buffer;
  // prepare only reserves space; the bytes become readable once commit is told how many were
  // copied.
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(bytes.size()),
                                         boost::asio::buffer(bytes.data(), bytes.size())));
  size_t searched = 0;
  const RequestLine line = http::ExamineRequestLine(buffer, searched, headLimit);
  if (left != nullptr) *left = buffer.size();
  return line;
}

// The version must be one digit, a dot and one digit, or the line is malformed: 11.1 fails that. A
// well-formed version other than 1.x, such as 2.0, is reported apart as unsupported.
TEST(RequestLine, OnlyCrlfEndedHttp1LinesPass) {
  const struct {
    std::string_view bytes;
    RequestLine want;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", RequestLine::Complete},
      {"GET / HTTP/1.0\r\n", RequestLine::Complete},
      {"GET / HTTP/1.1\n", RequestLine::Malformed},
      {"GET / FOO\r\n", RequestLine::Malformed},
      {"GET / HTTP/1\r\n", RequestLine::Malformed},
      {"GET /\r\n", RequestLine::Malformed},
      {"GET / HTTP/11.1\r\n", RequestLine::Malformed},
      {"GET / HTTP/2.0\r\n", RequestLine::UnsupportedVersion},
      {"GET / HTTP/0.9\r\n", RequestLine::UnsupportedVersion},
      {"GET / HTTP/1.1", RequestLine::NeedMore},
  };
  for (const auto& c : cases) EXPECT_EQ(examine(c.bytes), c.want) << c.bytes;
}

TEST(RequestLine, EmptyLinesBeforeItAreDropped) {
  size_t left = 0;
  // The two empty lines are consumed, but the request line itself stays in the buffer.
  EXPECT_EQ(examine("\r\n\r\nGET / HTTP/1.1\r\n", &left), RequestLine::Complete);
  EXPECT_EQ(left, std::string_view("GET / HTTP/1.1\r\n").size());
  // Empty lines alone give Idle rather than NeedMore, and nothing is left over.
  EXPECT_EQ(examine("\r\n\r\n", &left), RequestLine::Idle);
  EXPECT_EQ(left, 0u);
}

TEST(RequestLine, AnUnendedLineLongerThanAStricterHeadLimitIsTooLong) {
  for (const size_t limit : {size_t{1}, size_t{32768}}) {
    // The limit is inclusive: with a limit of 1, lengths 0 and 1 still want more and 2 is too
    // long. Length 0 also shows that an empty buffer gives NeedMore, not Idle.
    for (const auto& [length, want] :
         {std::pair{limit - 1, RequestLine::NeedMore}, std::pair{limit, RequestLine::NeedMore},
          std::pair{limit + 1, RequestLine::TooLong}}) {
      EXPECT_EQ(examine(std::string(length, 'a'), nullptr, limit), want) << limit << " " << length;
    }
  }
}

TEST(RequestLine, AnUnendedLineLongerThanAHeadIsTooLong) {
  EXPECT_EQ(examine(std::string(http::kMaxHeadBytes, 'a')), RequestLine::NeedMore);
  EXPECT_EQ(examine(std::string(http::kMaxHeadBytes + 1, 'a')), RequestLine::TooLong);
}

}  // namespace
