// Any bytes as Rundeck's XML notification: the reader either refuses them with
// a reason and an offset within the body, or yields a document whose every text
// is well-formed UTF-8 without stray control characters, which the summary reads.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "rundeck/xml_notification.hpp"
#include "summary.hpp"

namespace {

bool cleanText(std::string_view s) {
  if (!utf8::IsValid(s)) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// The reader's documents nest a few levels at most, so recursion is bounded.
bool clean(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return cleanText(*s);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (!clean(e)) return false;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& [k, e] : *o) {
      if (!cleanText(k) || !clean(e)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const request_json::Document doc = rundeck::ReadXmlNotification(text);
  if (doc.error) {
    const std::string& m = doc.error->message;
    const std::size_t at = m.rfind(" at offset ");
    if (at == std::string::npos || at == 0) __builtin_trap();
    if (std::stoull(m.substr(at + 11)) > size) __builtin_trap();
    return 0;
  }
  if (!doc.value.is_object() || !clean(doc.value)) __builtin_trap();
  Notification s;
  try {
    if (ReadNotification(doc.Root(), s) != NotificationRead::Ok) return 0;
  } catch (const request_json::KindError&) {
    return 0;
  }
  const std::string message = ComposeMessage(s, {true, {true, true, true, true, false}});
  if (!utf8::IsValid(message)) __builtin_trap();
  return 0;
}
