// Any bytes as a notification document: the reader either refuses them with a
// reason or yields a tree the handler's lookups can walk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/request_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const request_json::Document doc = request_json::Parse(text);
  if (doc.error) return doc.error->message.empty() ? __builtin_trap(), 0 : 0;
  const auto& root = doc.Root();
  if (const auto* exec = request_json::ObjectMember(root, "execution")) {
    (void)request_json::StringMember(*exec, "project");
    (void)request_json::ArrayLength(*exec, "successfulNodes");
    try {
      (void)request_json::AsObject(exec->if_contains("date-started"));
    } catch (const request_json::KindError&) {
    }
  }
  return 0;
}
