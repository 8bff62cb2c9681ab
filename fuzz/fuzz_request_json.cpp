// Any bytes as a notification document: the reader either refuses them with a
// reason or yields a tree the handler's lookups can walk, and whatever it reads
// can be routed by patterns of every kind without harm.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.hpp"
#include "json/request_json.hpp"
#include "routing/routing.hpp"

namespace {

const Config& routed() {
  static const Config c = [] {
    Config r;
    const MaybeError e = ReadConfig(R"({"telegram":{"chat_id":"-1"},"routes":[
      {"match":{"project":"ops*","group":["*/db/*","[!a-c]?x"]},"chat_id":"-2","continue":true},
      {"match":{"job":"[[:alpha:]]*\\*","trigger":"fail*","status":"?"},"drop":true},
      {"match":{"user":"[","execution_type":"*[]*"},"chat_id":"-2","message_thread_id":3}]})",
                                    r);
    if (e) __builtin_trap();
    return r;
  }();
  return c;
}

}  // namespace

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
  Notification s;
  try {
    if (ReadNotification(root, s) != NotificationRead::Ok) return 0;
  } catch (const request_json::KindError&) {
    return 0;
  }
  const Config& c = routed();
  const routing::Decision d = routing::RouteNotification(s, c.Routes, c.Telegram);
  if (d.targets.size() > 2 || (d.targets.empty() && d.droppedBy.empty())) __builtin_trap();
  return 0;
}
