// xml_text.hpp -- the text of an XML value as the notification document holds it

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rundeck {

// Where in `raw` the first reference is that the relay refuses: anything after
// '&' but the five predefined entities (lt, gt, amp, apos, quot) and character
// references to U+0001..U+10FFFF outside the surrogates. No document type is
// ever read, so no other entity can be known.
std::optional<std::size_t> RefusedReference(std::string_view raw);

// `raw` as the document's string: references decoded (when `decode`; CDATA is
// taken as written), each C0 control character but tab, line feed and carriage
// return as U+FFFD, as Rundeck writes them unescaped into descriptions, and
// each byte that is not part of well-formed UTF-8 as U+FFFD. `raw` must have
// passed RefusedReference when `decode` is set.
std::string TextValue(std::string_view raw, bool decode);

// True when TextValue would give `raw` back unchanged: printable ASCII, tab,
// line feed or carriage return only, and no '&' when `decode`. Most values are.
bool IsPlainText(std::string_view raw, bool decode);

// IsPlainText(raw, false), in a loop the compiler reads many bytes at a time:
// for a whole body, where the words of IsPlainText would take longer.
bool IsPlainBody(std::string_view raw);

// The position in `original` of the `nth` (from 0) '&' at or after `from`: a
// reference in a value that the parser has shortened in place (line ends
// joined) is found in the body as received.
std::size_t NthAmpersand(std::string_view original, std::size_t from, std::size_t nth);

}  // namespace rundeck
