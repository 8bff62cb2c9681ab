// xml_notification.cpp -- pugixml behind the reading of Rundeck's XML notification

#include "rundeck/xml_notification.hpp"

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <charconv>
#include <pugixml.hpp>
#include <string>

#include "json/json_space.hpp"
#include "rundeck/xml_text.hpp"

namespace rundeck {
namespace {

namespace json = boost::json;

// As deep as the JSON reader lets a document nest.
constexpr std::size_t kMaxDepth = 10000;

// Entities are left as written, to be checked and decoded by the relay, which
// knows only the predefined ones; a document type and processing instructions
// are kept as nodes only so that they can be refused, never acted on. Read as
// a fragment, text and elements beside the root are kept too, to be refused:
// as a document, pugixml would drop the text silently.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_wconv_attribute |
                                   pugi::parse_eol | pugi::parse_ws_pcdata_single |
                                   pugi::parse_doctype | pugi::parse_pi | pugi::parse_declaration |
                                   pugi::parse_fragment;

struct Refusal {
  std::string what;
  std::size_t offset;
};

std::string describe(const Refusal& r) { return r.what + " at offset " + std::to_string(r.offset); }

// Walks every node once, without recursion, and stops at the first the relay refuses.
class Screen : public pugi::xml_tree_walker {
 public:
  explicit Screen(std::string_view original, const char* buffer)
      : original_(original), buffer_(buffer) {}

  std::optional<Refusal> refusal;

  bool for_each(pugi::xml_node& node) override {
    switch (node.type()) {
      case pugi::node_doctype:
        return refuse("Document type declaration refused", tagStart(node));
      case pugi::node_pi:
        return refuse("Processing instruction refused", tagStart(node));
      case pugi::node_element:
        if (static_cast<std::size_t>(depth()) + 1 > kMaxDepth) {
          return refuse("More than " + std::to_string(kMaxDepth) + " levels of elements",
                        tagStart(node));
        }
        if (depth() == 0 && ++roots_ > 1)
          return refuse("More than one root element", tagStart(node));
        for (const pugi::xml_attribute& a : node.attributes()) {
          if (!screenValue(a.value())) return false;
        }
        return true;
      case pugi::node_pcdata:
        if (depth() == 0) return refuse("Text outside the root element", offsetIn(node.value()));
        return screenValue(node.value());
      default:
        return true;
    }
  }

  std::size_t offsetIn(const char* p) const { return static_cast<std::size_t>(p - buffer_); }

  // Where the markup of `node` begins: the '<' before its name.
  std::size_t tagStart(const pugi::xml_node& node) const {
    const std::ptrdiff_t at = node.offset_debug();
    if (at < 0) return 0;
    const std::size_t lt = original_.rfind('<', static_cast<std::size_t>(at));
    return lt == std::string_view::npos ? 0 : lt;
  }

 private:
  bool refuse(std::string what, std::size_t offset) {
    refusal = Refusal{std::move(what), offset};
    return false;
  }

  bool screenValue(const char* value) {
    const std::optional<std::size_t> bad = RefusedReference(value);
    if (!bad) return true;
    // The parser joins line ends in place, so the '&' is counted, not measured.
    const std::string_view raw(value, *bad);
    const std::size_t before = static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&'));
    return refuse("Entity or character reference refused",
                  NthAmpersand(original_, offsetIn(value), before));
  }

  std::string_view original_;
  const char* buffer_;
  int roots_ = 0;
};

// Builds the generic document from the elements Rundeck writes.
class Mapper {
 public:
  explicit Mapper(json::storage_ptr sp) : sp_(std::move(sp)) {}

  json::string text(std::string_view raw, bool decode = true) const {
    return json::string(TextValue(raw, decode), sp_);
  }

  // The element's own text, its character data and CDATA sections joined.
  json::string elementText(const pugi::xml_node& e) const {
    std::string joined;
    for (const pugi::xml_node& n : e.children()) {
      if (n.type() == pugi::node_pcdata) joined += TextValue(n.value(), true);
      if (n.type() == pugi::node_cdata) joined += TextValue(n.value(), false);
    }
    return json::string(joined, sp_);
  }

  // A whole decimal number becomes a number, as JSON writes these; any other text stays text.
  json::value number(std::string_view raw) const {
    const std::string_view digits = raw.starts_with('-') ? raw.substr(1) : raw;
    const bool whole = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
    double d = 0;
    if (whole) {
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
      if (ec == std::errc() && end == raw.data() + raw.size()) return json::value(d, sp_);
    }
    return text(raw);
  }

  void attributes(const pugi::xml_node& e, json::object& into,
                  std::initializer_list<const char*> names,
                  std::initializer_list<const char*> numbers = {}) const {
    for (const char* name : names) {
      const pugi::xml_attribute a = e.attribute(name);
      if (a) into[name] = text(a.value());
    }
    for (const char* name : numbers) {
      const pugi::xml_attribute a = e.attribute(name);
      if (a) into[name] = number(a.value());
    }
  }

  void texts(const pugi::xml_node& e, json::object& into,
             std::initializer_list<const char*> names) const {
    for (const char* name : names) {
      const pugi::xml_node child = e.child(name);
      if (child) into[name] = elementText(child);
    }
  }

  // <date-started unixtime='…'>text</date-started>
  void date(const pugi::xml_node& execution, const char* name, json::object& into) const {
    const pugi::xml_node e = execution.child(name);
    if (!e) return;
    json::object d(sp_);
    d["date"] = elementText(e);
    attributes(e, d, {}, {"unixtime"});
    into[name] = std::move(d);
  }

  // <successfulNodes><node name='…'/>…</successfulNodes>
  void nodes(const pugi::xml_node& execution, const char* name, json::object& into) const {
    const pugi::xml_node list = execution.child(name);
    if (!list) return;
    json::array names(sp_);
    for (const pugi::xml_node& n : list.children("node"))
      names.push_back(text(n.attribute("name").value()));
    into[name] = std::move(names);
  }

  json::object job(const pugi::xml_node& e) const {
    json::object job(sp_);
    attributes(e, job, {"id", "href", "permalink"}, {"averageDuration"});
    texts(e, job, {"name", "group", "project", "description"});
    if (const pugi::xml_node options = e.child("options")) {
      json::object values(sp_);
      for (const pugi::xml_node& o : options.children("option")) {
        values[TextValue(o.attribute("name").value(), true)] = text(o.attribute("value").value());
      }
      job["options"] = std::move(values);
    }
    return job;
  }

  json::object execution(const pugi::xml_node& e) const {
    json::object x(sp_);
    attributes(e, x, {"href", "status", "project"}, {"id"});
    texts(e, x, {"user", "description", "argstring", "abortedby", "serverUUID", "customStatus"});
    date(e, "date-started", x);
    date(e, "date-ended", x);
    if (const pugi::xml_node j = e.child("job")) x["job"] = job(j);
    nodes(e, "successfulNodes", x);
    nodes(e, "failedNodes", x);
    if (const pugi::xml_attribute attempt = e.child("retry").attribute("attempt")) {
      x["retryAttempt"] = number(attempt.value());
    }
    return x;
  }

  json::storage_ptr storage() const { return sp_; }

 private:
  json::storage_ptr sp_;
};

request_json::Document refused(const Refusal& r) {
  request_json::Document doc;
  doc.error = Error{describe(r)};
  return doc;
}

}  // namespace

bool LooksLikeXml(std::string_view body) {
  for (char c : body) {
    if (!IsJsonSpace(c)) return c == '<';
  }
  return false;
}

request_json::Document ReadXmlNotification(std::string_view body) {
  // Parsed in a copy of its own, which pugixml shortens in place. A NUL would end
  // its reading early, so it stands in as another control character.
  std::string buffer(body);
  for (char& c : buffer) {
    if (c == '\0') c = '\x01';
  }
  // pugixml takes the last byte of the buffer for its terminator: this one.
  buffer.push_back('\0');
  pugi::xml_document xml;
  const pugi::xml_parse_result parsed =
      xml.load_buffer_inplace(buffer.data(), buffer.size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) {
    return refused({parsed.description(), static_cast<std::size_t>(parsed.offset)});
  }
  Screen screen(body, buffer.data());
  xml.traverse(screen);
  if (screen.refusal) return refused(*screen.refusal);

  const pugi::xml_node root = xml.document_element();
  if (!root) return refused({"No document element found", body.size()});
  if (std::string_view(root.name()) != "notification") {
    return refused({"The root element is not <notification>", screen.tagStart(root)});
  }
  pugi::xml_node found;
  for (const pugi::xml_node& list : root.children("executions")) {
    for (const pugi::xml_node& e : list.children("execution")) {
      if (found) return refused({"More than one <execution>", screen.tagStart(e)});
      found = e;
    }
  }

  Mapper map(json::make_shared_resource<json::monotonic_resource>(2 * body.size() + 1024));
  json::object top(map.storage());
  map.attributes(root, top, {"trigger", "status"}, {"executionId"});
  if (found) top["execution"] = map.execution(found);
  return request_json::Document{json::value(std::move(top)), std::nullopt};
}

}  // namespace rundeck
