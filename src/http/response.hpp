// response.hpp -- the answer a handler writes

#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The one answer a handler gives. The server adds Date, Content-Length and the
// connection's framing when it writes it.
class ResponseWriter {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Sets the status and body; a later call replaces an earlier one.
  void Reply(unsigned status, std::string_view body);
  void SetHeader(std::string_view name, std::string_view value);

  // A plain-text failure answer: the text and a line feed, marked so that no
  // browser second-guesses its type.
  void Error(std::string_view text, unsigned status);

  unsigned Status() const { return status_; }
  const Headers& HeaderFields() const { return headers_; }
  const std::string& Body() const { return body_; }
  bool Written() const { return written_; }

  using Took = std::function<void(std::chrono::steady_clock::duration)>;
  // `took` learns, once the answer has been written, how long the request
  // took from its head read; not told when the answer could not be written.
  void WhenWritten(Took took) { whenWritten_ = std::move(took); }
  const Took& WhenWritten() const { return whenWritten_; }

 private:
  unsigned status_ = 200;
  Headers headers_;
  std::string body_;
  bool written_ = false;
  Took whenWritten_;
};

}  // namespace http
