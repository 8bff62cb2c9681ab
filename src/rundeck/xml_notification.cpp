// xml_notification.cpp -- pugixml behind the reading of Rundeck's XML notification

#include "rundeck/xml_notification.hpp"

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cstdint>
#include <pugixml.hpp>
#include <span>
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

// Looks at the nodes the relay may refuse, and stops at the first it does.
class Screen : public pugi::xml_tree_walker {
 public:
  // `references`: whether the body holds an '&' at all; most hold none, and
  // their values need no look for one.
  Screen(std::string_view original, const char* buffer, bool references)
      : original_(original), buffer_(buffer), references_(references) {}

  std::optional<Refusal> refusal;

  // Every node once, without recursion, when the body may hold anything to
  // refuse below the top level; else only the top level's few nodes.
  void Run(pugi::xml_document& xml, bool everyNode) {
    if (everyNode) {
      xml.traverse(*this);
      return;
    }
    for (pugi::xml_node node = xml.first_child(); node; node = node.next_sibling()) {
      if (!check(node, 0)) return;
    }
  }

  bool for_each(pugi::xml_node& node) override { return check(node, depth()); }

  bool check(const pugi::xml_node& node, int depth) {
    switch (node.type()) {
      case pugi::node_doctype:
        return refuse("Document type declaration refused", tagStart(node));
      case pugi::node_pi:
        return refuse("Processing instruction refused", tagStart(node));
      case pugi::node_element:
        if (static_cast<std::size_t>(depth) + 1 > kMaxDepth) {
          return refuse("More than " + std::to_string(kMaxDepth) + " levels of elements",
                        tagStart(node));
        }
        if (depth == 0 && ++roots_ > 1) {
          return refuse("More than one root element", tagStart(node));
        }
        if (!references_) return true;
        for (const pugi::xml_attribute& a : node.attributes()) {
          if (!screenValue(a.value())) return false;
        }
        return true;
      case pugi::node_pcdata:
        if (depth == 0) return refuse("Text outside the root element", offsetIn(node.value()));
        return !references_ || screenValue(node.value());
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
  bool references_;
  int roots_ = 0;
};

// How a member of the document is made from an attribute or a child element.
enum class Shape { Text, Number, Date, Job, Nodes, Retry, Options };

struct Member {
  std::string_view name;  // of the attribute or element
  Shape shape;
  std::string_view key = name;  // in the document
};

constexpr Member kNotificationAttributes[] = {
    {"trigger", Shape::Text}, {"status", Shape::Text}, {"executionId", Shape::Number}};
constexpr Member kExecutionAttributes[] = {{"id", Shape::Number},
                                           {"href", Shape::Text},
                                           {"status", Shape::Text},
                                           {"project", Shape::Text}};
constexpr Member kExecutionChildren[] = {
    {"user", Shape::Text},         {"description", Shape::Text},
    {"argstring", Shape::Text},    {"abortedby", Shape::Text},
    {"serverUUID", Shape::Text},   {"customStatus", Shape::Text},
    {"date-started", Shape::Date}, {"date-ended", Shape::Date},
    {"job", Shape::Job},           {"successfulNodes", Shape::Nodes},
    {"failedNodes", Shape::Nodes}, {"retry", Shape::Retry, "retryAttempt"}};
constexpr Member kJobAttributes[] = {{"id", Shape::Text},
                                     {"averageDuration", Shape::Number},
                                     {"href", Shape::Text},
                                     {"permalink", Shape::Text}};
constexpr Member kJobChildren[] = {{"name", Shape::Text},
                                   {"group", Shape::Text},
                                   {"project", Shape::Text},
                                   {"description", Shape::Text},
                                   {"options", Shape::Options}};
constexpr Member kDateAttributes[] = {{"unixtime", Shape::Number}};

// Builds the generic document from the elements Rundeck writes, in one pass
// over each element's attributes and children, on the value stack the JSON
// reader builds with: each object is made once its members are all there. Of
// a repeated attribute or element, the first counts.
class Builder {
 public:
  // The stack's scratch space lives only while one document is built, and a
  // build never yields, so one buffer a thread serves every build on it.
  // `plain`: whether the whole body is plain text, and with it every value in it.
  Builder(json::storage_ptr sp, bool plain) : plain_(plain), stack_({}, scratch_, sizeof scratch_) {
    stack_.reset(std::move(sp));
  }

  json::value release() { return stack_.release(); }

  // The <notification> root, and the one <execution> when there is one.
  void notification(const pugi::xml_node& root, const pugi::xml_node& execution) {
    std::size_t members = attributes(root, kNotificationAttributes);
    if (execution) {
      stack_.push_key("execution");
      element(execution, kExecutionAttributes, kExecutionChildren);
      ++members;
    }
    stack_.push_object(members);
  }

 private:
  void text(std::string_view raw, bool decode = true) {
    if (plain_ || IsPlainText(raw, decode)) {
      stack_.push_string(raw);
    } else {
      stack_.push_string(TextValue(raw, decode));
    }
  }

  // The element's own text, its character data and CDATA sections joined.
  void elementText(const pugi::xml_node& e) {
    const pugi::xml_node first = e.first_child();
    if (first && !first.next_sibling() && first.type() == pugi::node_pcdata) {
      text(first.value());
      return;
    }
    std::string joined;
    for (const pugi::xml_node& n : e.children()) {
      if (n.type() == pugi::node_pcdata) joined += TextValue(n.value(), true);
      if (n.type() == pugi::node_cdata) joined += TextValue(n.value(), false);
    }
    stack_.push_string(joined);
  }

  // A whole decimal number becomes a number, as JSON writes these; any other text stays text.
  void number(std::string_view raw) {
    const std::string_view digits = raw.starts_with('-') ? raw.substr(1) : raw;
    // Not find_first_not_of, which looks each byte up in the set in turn.
    const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    // Up to 15 digits the whole number is exact as a double and needs no rounding;
    // the few longer ones are read as the JSON reader reads them.
    if (whole && digits.size() <= 15) {
      std::int64_t n = 0;
      for (char c : digits) n = n * 10 + (c - '0');
      stack_.push_double(static_cast<double>(raw.size() == digits.size() ? n : -n));
      return;
    }
    double d = 0;
    if (whole) {
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
      if (ec == std::errc() && end == raw.data() + raw.size()) {
        stack_.push_double(d);
        return;
      }
    }
    text(raw);
  }

  // Whether the parser's name `p` is `name`, without measuring `p` first.
  static bool named(const char* p, std::string_view name) {
    for (char c : name) {
      if (*p++ != c) return false;
    }
    return *p == '\0';
  }

  // The member of `table` named `name` that is not yet in `seen`, which learns it.
  static const Member* find(std::span<const Member> table, const char* name, std::uint32_t& seen) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (!named(name, table[i].name)) continue;
      if (seen & (1u << i)) return nullptr;
      seen |= 1u << i;
      return &table[i];
    }
    return nullptr;
  }

  // Pushes the members that `table` makes of the attributes of `e`; their count.
  std::size_t attributes(const pugi::xml_node& e, std::span<const Member> table) {
    std::size_t members = 0;
    std::uint32_t seen = 0;
    for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
      const Member* m = find(table, a.name(), seen);
      if (m == nullptr) continue;
      stack_.push_key(m->key);
      m->shape == Shape::Number ? number(a.value()) : text(a.value());
      ++members;
    }
    return members;
  }

  void element(const pugi::xml_node& e, std::span<const Member> attributeTable,
               std::span<const Member> childTable) {
    std::size_t members = attributes(e, attributeTable);
    std::uint32_t seen = 0;
    for (pugi::xml_node child = e.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) continue;
      const Member* m = find(childTable, child.name(), seen);
      if (m != nullptr && add(*m, child)) ++members;
    }
    stack_.push_object(members);
  }

  // Pushes the member that `m` makes of the element `e`, if it makes one.
  bool add(const Member& m, const pugi::xml_node& e) {
    const pugi::xml_attribute attempt =
        m.shape == Shape::Retry ? e.attribute("attempt") : pugi::xml_attribute();
    if (m.shape == Shape::Retry && !attempt) return false;
    stack_.push_key(m.key);
    switch (m.shape) {
      case Shape::Text:
      case Shape::Number:  // no element is read as a number: only attributes are
        elementText(e);
        break;
      case Shape::Date:  // <date-started unixtime='…'>text</date-started>
        stack_.push_key("date");
        elementText(e);
        stack_.push_object(1 + attributes(e, kDateAttributes));
        break;
      case Shape::Job:
        element(e, kJobAttributes, kJobChildren);
        break;
      case Shape::Nodes: {  // <successfulNodes><node name='…'/>…</successfulNodes>
        std::size_t names = 0;
        for (const pugi::xml_node& n : e.children("node")) {
          text(n.attribute("name").value());
          ++names;
        }
        stack_.push_array(names);
        break;
      }
      case Shape::Retry:
        number(attempt.value());
        break;
      case Shape::Options: {  // <options><option name='…' value='…'/>…</options>
        std::size_t options = 0;
        for (const pugi::xml_node& o : e.children("option")) {
          stack_.push_key(TextValue(o.attribute("name").value(), true));
          text(o.attribute("value").value());
          ++options;
        }
        stack_.push_object(options);
        break;
      }
    }
    return true;
  }

  bool plain_;
  static thread_local unsigned char scratch_[4096];
  json::value_stack stack_;
};

thread_local unsigned char Builder::scratch_[4096];

// Whether something below the top level may have to be refused besides a
// reference: a document type or processing instruction ("<!", "<?"), or more
// elements than levels allowed. Most bodies hold none of these, and then need
// no walk over every node.
bool mayHideBelowTop(std::string_view body) {
  // Each level takes a '<', so a body of no more bytes than levels cannot nest too deep.
  if (body.size() > kMaxDepth &&
      static_cast<std::size_t>(std::count(body.begin(), body.end(), '<')) > kMaxDepth) {
    return true;
  }
  // Two single-byte looks: find_first_of looks each byte up in the set in turn.
  if (body.find('!') == std::string_view::npos && body.find('?') == std::string_view::npos) {
    return false;
  }
  for (std::size_t at = body.find('<'); at != std::string_view::npos; at = body.find('<', at + 1)) {
    if (at + 1 < body.size() && (body[at + 1] == '!' || body[at + 1] == '?')) return true;
  }
  return false;
}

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
  std::string buffer;
  buffer.reserve(body.size() + 1);
  buffer.assign(body);
  for (auto at = buffer.find('\0'); at != std::string::npos; at = buffer.find('\0', at + 1)) {
    buffer[at] = '\x01';
  }
  // pugixml takes the last byte of the buffer for its terminator: this one.
  buffer.push_back('\0');
  pugi::xml_document xml;
  const pugi::xml_parse_result parsed =
      xml.load_buffer_inplace(buffer.data(), buffer.size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) {
    // At the end of the body pugixml may count the terminator given to it, and beyond.
    const auto at = std::min(static_cast<std::size_t>(parsed.offset), body.size());
    return refused({parsed.description(), at});
  }
  const bool references = body.find('&') != std::string_view::npos;
  Screen screen(body, buffer.data(), references);
  screen.Run(xml, references || mayHideBelowTop(body));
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

  // A value is a piece of the body, its line ends and attribute white space at
  // most joined or made spaces: when the body needs no work, no value does.
  Builder build(json::make_shared_resource<json::monotonic_resource>(2 * body.size() + 1024),
                !references && IsPlainBody(body));
  build.notification(root, found);
  // Constructed, not assigned, so that the nodes stay in the block they were built in.
  return request_json::Document{build.release(), std::nullopt};
}

}  // namespace rundeck
