// xml_notification.hpp -- Rundeck's XML notification read into the generic notification document

#pragma once

#include <string_view>

#include "json/request_json.hpp"

namespace rundeck {

// True when the first byte after JSON white space is '<': the body is XML.
bool LooksLikeXml(std::string_view body);

// Reads Rundeck's XML notification into the document the JSON reader makes of
// its JSON twin: the same member names and kinds, numbers as numbers, so that
// nothing after the parse knows which format came. The error, when there is
// one, is the parser's description or the relay's refusal, with the byte
// offset it concerns: "<what> at offset <n>". A document type, a processing
// instruction, an entity other than the predefined ones, more than 10000
// levels of elements, and any root but one <notification> are refused.
request_json::Document ReadXmlNotification(std::string_view body);

}  // namespace rundeck
