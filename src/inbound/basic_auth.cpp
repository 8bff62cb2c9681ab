// basic_auth.cpp -- the HTTP Basic credentials check

#include "inbound/basic_auth.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "base/ascii_case.hpp"

namespace inbound {
namespace {

// Compares every byte of the longer of the two, whatever the contents.
bool sameInConstantTime(std::string_view a, std::string_view b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool startsWithScheme(std::string_view text, std::string_view lowerScheme) {
  return text.size() >= lowerScheme.size() &&
         ascii_case::EqualsIgnoringCase(text.substr(0, lowerScheme.size()), lowerScheme);
}

bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The text in canonical padded form, or nothing when it is not base64. OpenSSL
// skips whitespace and stops quietly at '-', so the letters are checked here
// first: otherwise "<right credentials>-anything" would pass. Some clients leave
// the padding out; it carries no information, so it is put back.
std::optional<std::string> padded(std::string_view text) {
  size_t letters = text.size();
  while (letters > 0 && text[letters - 1] == '=') --letters;
  const size_t padding = text.size() - letters;
  for (size_t i = 0; i < letters; ++i) {
    if (!isBase64Letter(text[i])) return std::nullopt;
  }
  // One letter over a whole group holds only six bits: never a byte's worth.
  if (padding > 2 || letters % 4 == 1) return std::nullopt;
  if (padding > 0 && text.size() % 4 != 0) return std::nullopt;
  std::string out(text);
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  const auto whole = padded(text);
  if (!whole) return std::nullopt;
  // A header is bounded far below this by the request parser; the check keeps
  // the conversion to OpenSSL's int honest whatever calls this.
  if (whole->size() > static_cast<size_t>(INT_MAX) - 3) return std::nullopt;
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                      EVP_ENCODE_CTX_free);
  if (!ctx) return std::nullopt;
  EVP_DecodeInit(ctx.get());
  // Each group of four letters gives three bytes before the padding is taken
  // off, so the buffer must hold the whole groups.
  std::string out((whole->size() + 3) / 4 * 3, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (EVP_DecodeUpdate(ctx.get(), bytes, &written,
                       reinterpret_cast<const unsigned char*>(whole->data()),
                       static_cast<int>(whole->size())) < 0) {
    return std::nullopt;
  }
  int tail = 0;
  if (EVP_DecodeFinal(ctx.get(), bytes + written, &tail) < 0) return std::nullopt;
  out.resize(static_cast<size_t>(written) + static_cast<size_t>(tail));
  return out;
}

}  // namespace

bool CredentialsMatch(std::string_view authorization, const BasicAuth& expected) {
  constexpr std::string_view kScheme = "basic ";
  if (!startsWithScheme(authorization, kScheme)) return false;
  std::string_view encoded = authorization.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  const auto decoded = decodeBase64(encoded);
  if (!decoded) return false;
  return sameInConstantTime(*decoded, expected.User + ":" + expected.Password);
}

}  // namespace inbound
