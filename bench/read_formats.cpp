// read_formats.cpp -- the cost of reading one notification as JSON and as Rundeck's XML
//
// Usage: bench_read_formats JSON_FILE XML_FILE [ROUNDS] [READS_PER_ROUND]
// Alternates rounds of each reader on the same execution and prints, per reader,
// the median nanoseconds per read over the rounds, then one line with the ratio.
// Each read goes as far as the handler's: the document, then the notification read from it.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "json/request_json.hpp"
#include "measure.hpp"
#include "rundeck/xml_notification.hpp"
#include "summary.hpp"

namespace {

// Nanoseconds per read over `reads` reads of `text`.
double round(const std::function<request_json::Document(std::string_view)>& read,
             const std::string& text, int reads) {
  std::size_t sink = 0;
  const double ns = bench::NanosPerCall(reads, [&] {
    const request_json::Document doc = read(text);
    Notification s;
    if (doc.error || ReadNotification(doc.Root(), s) != NotificationRead::Ok) std::abort();
    sink += s.jobName.size();
  });
  if (sink == 0) std::abort();
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s JSON_FILE XML_FILE [ROUNDS] [READS_PER_ROUND]\n", argv[0]);
    return 2;
  }
  const std::string json = bench::Slurp(argv[1]), xml = bench::Slurp(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
  const int reads = argc > 4 ? std::atoi(argv[4]) : 20000;
  const auto asJson = [](std::string_view t) { return request_json::Parse(t); };
  const auto asXml = [](std::string_view t) { return rundeck::ReadXmlNotification(t); };
  round(asJson, json, reads / 10);  // warm-up
  round(asXml, xml, reads / 10);
  std::vector<double> j, x;
  for (int r = 0; r < rounds; ++r) {
    j.push_back(round(asJson, json, reads));
    x.push_back(round(asXml, xml, reads));
  }
  std::printf("json: %zu bytes, %.0f ns per read (median of %d rounds of %d)\n", json.size(),
              bench::Median(j), rounds, reads);
  std::printf("xml:  %zu bytes, %.0f ns per read\n", xml.size(), bench::Median(x));
  std::printf("xml/json: %.2fx\n", bench::Median(x) / bench::Median(j));
  return 0;
}
