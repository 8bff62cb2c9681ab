// Any bytes as an Authorization header value, checked against credentials
// taken from the input too: the text before the first newline is
// "user:password", the rest the header. Whatever the header, nothing reads or
// writes outside its buffers; the credentials' own encoding, padded or not,
// always matches; and a header that matches carries base64 of exactly the
// credentials' length.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "inbound/basic_auth.hpp"

namespace {

std::string encoded(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string_view unpadded(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string_view pair = input.substr(0, eol);
  const size_t colon = pair.find(':');
  if (colon == std::string_view::npos) return 0;
  const inbound::BasicAuth expected{std::string(pair.substr(0, colon)),
                                    std::string(pair.substr(colon + 1))};
  const std::string_view header = input.substr(eol + 1);

  const std::string canonical = encoded(pair);
  if (!inbound::CredentialsMatch("Basic " + canonical, expected)) __builtin_trap();
  if (!inbound::CredentialsMatch("basic " + std::string(unpadded(canonical)), expected)) {
    __builtin_trap();
  }

  if (inbound::CredentialsMatch(header, expected)) {
    std::string_view token = header.substr(6);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (unpadded(token).size() != unpadded(canonical).size()) __builtin_trap();
    for (const char c : unpadded(token)) {
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
      if (!letter) __builtin_trap();
    }
  }
  return 0;
}
