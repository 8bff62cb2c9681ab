// xml_notification_test.cpp -- Rundeck's XML read into the document its JSON twin makes

#include "rundeck/xml_notification.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "rundeck/xml_text.hpp"
#include "summary.hpp"

namespace {

namespace json = boost::json;
using namespace std::string_literals;

// Opened as binary so that line ends arrive unchanged. A file that cannot be opened gives an empty
// string instead of an error here.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A notification whose execution carries `inside`.
std::string withExecution(const std::string& inside) {
  return "<notification trigger='failure' status='failed' executionId='7'><executions count='1'>"
         "<execution id='7' href='h' status='failed' project='p'>" +
         inside + "</execution></executions></notification>";
}

// The root counts as a level, so the loop starts at 1: nested(1) is the bare root and nested(3)
// holds two <a> inside it.
std::string nested(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 1; i < levels; ++i) open += "<a>", close += "</a>";
  return "<notification>" + open + close + "</notification>";
}

// Compares the two forms twice: first as documents, after removing the differences that are
// expected, then as the notifications and messages made from them. The second look catches a
// difference that matters to the reader of a message even if the allowances made in the first were
// too wide.
TEST(XmlNotification, FixturesReadAsTheirJsonTwins) {
  for (const std::string name : {"rundeck-success", "rundeck-start", "rundeck-failure"}) {
    SCOPED_TRACE(name);
    const request_json::Document fromJson = request_json::Parse(fixture(name + ".json"));
    const request_json::Document fromXml = rundeck::ReadXmlNotification(fixture(name + ".xml"));
    ASSERT_FALSE(fromJson.error);
    ASSERT_FALSE(fromXml.error) << fromXml.error->message;
    // What only the JSON carries: the way the run began, and a null permalink;
    // an empty element is an empty string where JSON writes null.
    json::value expected = fromJson.value;
    // A reference into expected, the copy; fromJson itself stays whole because it is read again
    // below.
    json::object& execution = expected.at("execution").as_object();
    execution.erase("executionType");
    execution.erase("permalink");
    if (execution.at("argstring").is_null()) execution["argstring"] = "";
    // Taken after the erases above, since erasing from a Boost.JSON object can move its other
    // members and leave an earlier reference pointing at the wrong place.
    json::object& job = execution.at("job").as_object();
    // An empty options object in the JSON has no counterpart in the document read from XML.
    if (job.at("options").as_object().empty()) job.erase("options");
    // Members compare without regard to their order.
    EXPECT_EQ(fromXml.value, expected) << json::serialize(fromXml.value);

    Notification a, b;
    ASSERT_EQ(ReadNotification(fromJson.Root(), a), NotificationRead::Ok);
    ASSERT_EQ(ReadNotification(fromXml.Root(), b), NotificationRead::Ok);
    SummaryStyle style{true, {true, true, true, true, false}};
    EXPECT_EQ(ComposeMessage(b, style), ComposeMessage(a, style));
    EXPECT_EQ(b.executionID, a.executionID);
    EXPECT_EQ(b.jobID, a.jobID);
  }
}

struct XmlCase {
  const char* name;
  std::string text;
  std::string error;  // empty: read
};

// GoogleTest finds this by the namespace of XmlCase and uses it to print the parameter. The name
// is enough; the text of a row can be thousands of elements long.
void PrintTo(const XmlCase& c, std::ostream* os) { *os << c.name; }

// Rows are parameters here, so each runs as a test of its own and a fatal failure in one does not
// stop the others.
class XmlRefusals : public testing::TestWithParam<XmlCase> {};

TEST_P(XmlRefusals, SayWhatAndWhere) {
  const XmlCase& c = GetParam();
  const request_json::Document doc = rundeck::ReadXmlNotification(c.text);
  if (c.error.empty()) {
    EXPECT_FALSE(doc.error) << doc.error->message;
  } else {
    ASSERT_TRUE(doc.error);
    EXPECT_EQ(doc.error->message, c.error);
  }
}

// Offsets count bytes from 0 in the text as it was sent. "<notification>" is 14 bytes, so an
// instruction right after it is at 14. In the row with joined line ends, both \r\n pairs still
// count as four bytes: 14 + 4 + 3 for "<x>" gives 21. For 10001 levels, the root and 9999 <a> fill
// the limit, and the next <a> is refused where it starts, at 14 + 3 * 9999 = 30011.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlRefusals,
    testing::Values(
        XmlCase{"doctype_external_entity",
                "<!DOCTYPE notification [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>"
                "<notification trigger='&x;'/>",
                "Document type declaration refused at offset 0"},
        XmlCase{"pi", "<notification><?php echo 1; ?></notification>",
                "Processing instruction refused at offset 14"},
        XmlCase{"declaration_taken", "<?xml version='1.0' encoding='UTF-8'?><notification/>", ""},
        XmlCase{"unknown_entity", "<notification trigger='a&nbsp;'/>",
                "Entity or character reference refused at offset 24"},
        XmlCase{"bare_ampersand", "<notification><x>a & b</x></notification>",
                "Entity or character reference refused at offset 19"},
        XmlCase{"nul_reference", "<notification trigger='&#0;'/>",
                "Entity or character reference refused at offset 23"},
        XmlCase{"surrogate_reference", "<notification trigger='&#xD800;'/>",
                "Entity or character reference refused at offset 23"},
        XmlCase{"beyond_unicode", "<notification trigger='&#x110000;'/>",
                "Entity or character reference refused at offset 23"},
        XmlCase{"reference_after_joined_line_ends",
                "<notification>\r\n\r\n<x>&q;</x></notification>",
                "Entity or character reference refused at offset 21"},
        XmlCase{"no_root", "  ", "No document element found at offset 2"},
        XmlCase{"only_a_comment", "<!-- c -->", "No document element found at offset 10"},
        XmlCase{"text_before", "x<notification/>", "Text outside the root element at offset 0"},
        XmlCase{"two_roots", "<notification/><notification/>",
                "More than one root element at offset 15"},
        XmlCase{"other_root", "<execution/>", "The root element is not <notification> at offset 0"},
        XmlCase{"two_executions",
                "<notification><executions><execution id='1'/><execution id='2'/></executions>"
                "</notification>",
                "More than one <execution> at offset 45"},
        XmlCase{"truncated", "<notification><executions><exec",
                "Error parsing start element tag at offset 30"},
        XmlCase{"ends_in_an_attribute_name", "<notification id",
                "Error parsing element attribute at offset 16"},
        XmlCase{"unquoted_attribute", "<notification trigger=failure/>",
                "Error parsing element attribute at offset 22"},
        XmlCase{"text_outside", "<notification/>x", "Text outside the root element at offset 15"},
        XmlCase{"levels_10000", nested(10000), ""},
        XmlCase{"levels_10001", nested(10001),
                "More than 10000 levels of elements at offset " + std::to_string(14 + 3 * 9999)}));

// Control characters and bytes that are not UTF-8 become U+FFFD one for one, while tab and \x7f
// are kept. A reference to a control character, &#7;, is replaced in the same way, unlike &#0;,
// which is refused. CDATA keeps its & as text and joins the text after it. The s suffix matters:
// it keeps the length of the literal, so the NUL in <user> does not end the body.
TEST(XmlNotification, TextIsMadeWellFormed) {
  const request_json::Document doc = rundeck::ReadXmlNotification(
      withExecution("<job><name>a\x01\x1f\t\x7f"
                    "b\xff"
                    "c &lt;&#233;&#x1F600;&#7;</name></job>"
                    "<description><![CDATA[x&y\x02]]> z</description><user>\0u</user>"s));
  ASSERT_FALSE(doc.error) << doc.error->message;
  const json::object& execution = doc.Root().at("execution").as_object();
  EXPECT_EQ(execution.at("job").at("name").as_string(),
            "a\uFFFD\uFFFD\t\x7f"
            "b\uFFFD"
            "c <\u00E9\U0001F600\uFFFD");
  EXPECT_EQ(execution.at("description").as_string(), "x&y\uFFFD z");
  EXPECT_EQ(execution.at("user").as_string(), "\uFFFDu");
}

// Whole numbers, negative ones too, come out as doubles, and "x1" stays a string. The 400 nines
// are whole but beyond the range of a double, about 1.8e308, so they stay text and no digit is
// lost.
TEST(XmlNotification, NumbersAreNumbersOnlyWhenWhole) {
  const request_json::Document doc = rundeck::ReadXmlNotification(
      "<notification executionId='12'><executions><execution id='x1'>"
      "<date-started unixtime='-5'>d</date-started><retry attempt='2'/>"
      "<job averageDuration='" +
      std::string(400, '9') + "'/></execution></executions></notification>");
  ASSERT_FALSE(doc.error) << doc.error->message;
  const json::object& top = doc.Root();
  EXPECT_EQ(top.at("executionId").as_double(), 12.0);
  const json::object& execution = top.at("execution").as_object();
  EXPECT_EQ(execution.at("id").as_string(), "x1");
  EXPECT_EQ(execution.at("date-started").at("unixtime").as_double(), -5.0);
  EXPECT_EQ(execution.at("retryAttempt").as_double(), 2.0);
  EXPECT_EQ(execution.at("job").at("averageDuration").as_string(), std::string(400, '9'));
}

// Every byte at each place of lengths around the widths the loop may be read
// in: the whole-body look says what the look at one value says.
TEST(XmlText, PlainBodyAgreesWithPlainText) {
  // The lengths lie just below, at and just above 8, 16, 32 and 64, so that the odd byte falls
  // inside a full block, at its edge and in the remainder. That makes 361 places with 256 bytes
  // each.
  for (const std::size_t length : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        // Filled anew each time, so exactly one place can differ from x.
        std::string raw(length, 'x');
        raw[at] = static_cast<char>(byte);
        // Fatal, so that a broken loop reports its first mismatch instead of thousands.
        ASSERT_EQ(rundeck::IsPlainBody(raw), rundeck::IsPlainText(raw, false))
            << "length " << length << ", byte " << byte << " at " << at;
      }
    }
  }
  // The loops start at length 1 and do not reach the empty body.
  EXPECT_TRUE(rundeck::IsPlainBody(""));
}

// Space, tab, carriage return and line feed, the white space of XML, may come before the <. A form
// feed is not among them, and a byte order mark also makes the answer no. In the JSON row the <
// comes later, inside a key, and does not count.
TEST(XmlNotification, TellsXmlByItsFirstByte) {
  EXPECT_TRUE(rundeck::LooksLikeXml(" \t\r\n<x"));
  EXPECT_FALSE(rundeck::LooksLikeXml("{\"<\":1}"));
  EXPECT_FALSE(rundeck::LooksLikeXml("\xEF\xBB\xBF<x/>"));
  EXPECT_FALSE(rundeck::LooksLikeXml("\f<x/>"));
  EXPECT_FALSE(rundeck::LooksLikeXml(""));
}

}  // namespace
