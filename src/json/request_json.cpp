// request_json.cpp -- the strict reader of notification documents

#include "json/request_json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "json/json_space.hpp"
#include "json/json_text_repair.hpp"

namespace request_json {
namespace {

namespace json = boost::json;

class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  // The stack's scratch space lives only while one document is parsed, and a
  // parse never yields, so one buffer a thread serves every parse on it.
  explicit TreeBuilder(json::storage_ptr sp) : stack_({}, scratch_, sizeof scratch_) {
    stack_.reset(std::move(sp));
  }

  json::value release() { return stack_.release(); }
  bool rejectedNumber() const { return rejectedNumber_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    chars_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_key(wellFormed(s));
    chars_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    chars_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack_.push_string(wellFormed(s));
    chars_.clear();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // Every 64-bit integer lies within double range.
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    stack_.push_double(static_cast<double>(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    stack_.push_double(static_cast<double>(u));
    return true;
  }
  // The parser's own conversion is not correctly rounded and turns some finite
  // numbers into infinity, so the text is read again here.
  bool on_double(double, json::string_view s, json::error_code& ec) {
    number_.append(s.data(), s.size());
    errno = 0;
    const double d = std::strtod(number_.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(d)) {
      rejectedNumber_ = true;
      ec = json::error::exponent_overflow;
      return false;
    }
    number_.clear();
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The complete text of a key or string, its earlier parts included, with
  // ill-formed bytes replaced. The view lasts until chars_ is cleared.
  std::string_view wellFormed(json::string_view last) {
    std::string_view whole(last.data(), last.size());
    if (!chars_.empty()) {
      chars_.append(last.data(), last.size());
      whole = chars_;
    }
    if (!utf8::IsValid(whole)) {
      repaired_ = utf8::ReplaceInvalid(whole);
      whole = repaired_;
    }
    return whole;
  }

  static thread_local unsigned char scratch_[4096];
  json::value_stack stack_;
  std::string chars_;
  std::string repaired_;
  std::string number_;
  bool rejectedNumber_ = false;
};

thread_local unsigned char TreeBuilder::scratch_[4096];

json::parse_options strictOptions() {
  json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // kept as bytes, then replaced by TreeBuilder
  return opt;
}

std::string printable(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  std::string text = "byte 0x";
  hex::AppendByte(text, u, hex::Case::Lower);
  return text;
}

// One parse of `input`: `text` itself or its repair, which has the same length.
// Error texts quote `text`.
Document parseOnce(std::string_view text, std::string_view input) {
  // One block for the whole tree of a typical document: its nodes take about
  // as much room as its text.
  json::basic_parser<TreeBuilder> parser(
      strictOptions(),
      json::make_shared_resource<json::monotonic_resource>(2 * input.size() + 1024));
  json::error_code ec;
  const std::size_t used = parser.write_some(false, input.data(), input.size(), ec);
  Document doc;
  if (ec == json::error::incomplete) {
    doc.error = Error{"unexpected end of JSON input"};
    return doc;
  }
  if (ec == json::error::exponent_overflow && parser.handler().rejectedNumber()) {
    // Quoted as written, which the repair may have shortened.
    const std::string_view number = NumberToken(text, NumberStart(input, used));
    doc.error = Error{"number " + std::string(number) + " is out of range"};
    return doc;
  }
  if (ec) {
    std::string where = " at byte " + std::to_string(used);
    if (used < text.size()) where += " near " + printable(text[used]);
    doc.error = Error{ec.message() + where};
    return doc;
  }
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!IsJsonSpace(text[i])) {
      doc.error = Error{"invalid character " + printable(text[i]) +
                        " after top-level value (at byte " + std::to_string(i) + ")"};
      return doc;
    }
  }
  // Constructed, not assigned: assigning a value to one of another storage copies
  // every node out of the parser's arena onto the heap.
  Document parsed{parser.handler().release(), std::nullopt};
  if (!parsed.value.is_object() && !parsed.value.is_null()) {
    parsed.error =
        Error{"the document is " + std::string(KindName(&parsed.value)) + ", not an object"};
  }
  return parsed;
}

}  // namespace

Document Parse(std::string_view text) {
  Document doc = parseOnce(text, text);
  // Boost.JSON refuses two kinds of valid JSON (lone surrogate escapes, huge
  // exponents). Only a refused document is looked at for them, so a document
  // that parses pays nothing.
  if (doc.error) {
    const std::string repaired = JsonTextRepair::Repaired(text);
    if (repaired != text) return parseOnce(text, repaired);
  }
  return doc;
}

const boost::json::object& Document::Root() const {
  static const json::object kEmpty;
  return value.is_object() ? value.get_object() : kEmpty;
}

std::string_view KindName(const boost::json::value* v) {
  if (v == nullptr) return "nothing";
  switch (v->kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "unknown";
}

const boost::json::object& AsObject(const boost::json::value* v) {
  if (v == nullptr || !v->is_object()) {
    throw KindError("kind conversion: value is " + std::string(KindName(v)) + ", not an object");
  }
  return v->get_object();
}

const boost::json::object* ObjectMember(const boost::json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

std::string_view StringMember(const boost::json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return {v->get_string().data(), v->get_string().size()};
}

std::size_t ArrayLength(const boost::json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_array() ? v->get_array().size() : 0;
}

}  // namespace request_json
