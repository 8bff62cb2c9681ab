// request_json.hpp -- the strict reader of notification documents, and its lookups

#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/error.hpp"

// Strict reading of a notification document, and the lookups the handler makes in it.
namespace request_json {

struct Document {
  boost::json::value value;
  MaybeError error;

  // The top-level object; a top-level null reads as an empty one.
  const boost::json::object& Root() const;
};

// Accepts exactly one JSON value with only space, tab, LF or CR around it, at most
// 10000 levels deep, every number within double range; bytes in strings that are
// not well-formed UTF-8 become U+FFFD; of repeated member names the last counts.
// The top level must be an object or null.
Document Parse(std::string_view text);

// "null", "a boolean", "a number", "a string", "an array", "an object"; "nothing" when absent.
std::string_view KindName(const boost::json::value* v);

// The failed conversion of a value that had to be an object.
class KindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The member as an object; throws KindError naming the kind found when it is anything else.
const boost::json::object& AsObject(const boost::json::value* v);

// The member when it is an object, else nullptr.
const boost::json::object* ObjectMember(const boost::json::object& o, std::string_view key);
// The member's text when it is a string, else empty.
std::string_view StringMember(const boost::json::object& o, std::string_view key);
// The member's element count when it is an array, else 0.
std::size_t ArrayLength(const boost::json::object& o, std::string_view key);

}  // namespace request_json
