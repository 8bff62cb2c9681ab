// response.cpp -- the answer a handler writes

#include "http/response.hpp"

namespace http {

// Holds a handler's answer in memory: status, body and headers are only stored here, and
// `written_` records that a reply was given.
void ResponseWriter::Reply(unsigned status, std::string_view body) {
  status_ = status;
  body_.assign(body);
  written_ = true;
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers_) {
    // Setting a name again replaces its value, so Error overrides a Content-Type the handler chose
    // earlier.
    if (n == name) {
      v.assign(value);
      return;
    }
  }
  if (headers_.empty()) headers_.reserve(4);  // every answer sets one to three
  headers_.emplace_back(name, value);
}

void ResponseWriter::Error(std::string_view text, unsigned status) {
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  SetHeader("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body.push_back('\n');
  Reply(status, body);
}

}  // namespace http
