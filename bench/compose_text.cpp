// compose_text.cpp -- the cost of writing one notification's text: a template beside the built-in
// summary
//
// Usage: bench_compose_text JSON_FILE [ROUNDS] [COMPOSES_PER_ROUND]
// Reads the notification once, then alternates rounds of composing it with the
// configs bench/templates.py starts the relay with, and prints the median
// nanoseconds per text of each and the difference, which is what a template adds
// to a request's CPU.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.hpp"
#include "handlers/message_template.hpp"
#include "json/request_json.hpp"
#include "measure.hpp"
#include "summary.hpp"

namespace {

Config configOf(const std::string& text) {
  Config c;
  if (const MaybeError e = ReadConfig(text, c)) {
    std::fprintf(stderr, "config: %s\n", e->message.c_str());
    std::exit(2);
  }
  return c;
}

// Nanoseconds per text over `composes` texts of `s`.
double round(const Config& c, const Notification& s, int composes) {
  std::size_t sink = 0;
  const double ns =
      bench::NanosPerCall(composes, [&] { sink += handlers::ComposeText(s, c.Telegram).size(); });
  if (sink == 0) std::abort();
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s JSON_FILE [ROUNDS] [COMPOSES_PER_ROUND]\n", argv[0]);
    return 2;
  }
  const request_json::Document doc = request_json::Parse(bench::Slurp(argv[1]));
  Notification s;
  if (doc.error || ReadNotification(doc.Root(), s) != NotificationRead::Ok) return 2;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const int composes = argc > 3 ? std::atoi(argv[3]) : 20000;
  const Config builtIn = configOf(
      R"({"telegram": {"enabled": false, "details": ["group", "duration", "failed_nodes"]}})");
  const Config templated = configOf(
      R"({"telegram": {"enabled": false, "parse_mode": "HTML", "templates": {"default": )"
      R"("🔥 <b>{{job.name}}</b> failed on {{failed_nodes_count}} nodes{{#failed_nodes}}\n• {{name}})"
      R"({{/failed_nodes}}\n{{#options}}{{name}}={{value}} {{/options}}\n@oncall )"
      R"(<a href=\"{{execution.href}}\">log</a>"}}})");
  round(builtIn, s, composes / 10);  // warm-up
  round(templated, s, composes / 10);
  std::vector<double> b, t;
  for (int r = 0; r < rounds; ++r) {
    b.push_back(round(builtIn, s, composes));
    t.push_back(round(templated, s, composes));
  }
  std::printf("built-in summary: %.0f ns per text (median of %d rounds of %d)\n", bench::Median(b),
              rounds, composes);
  std::printf("template (HTML):  %.0f ns per text\n", bench::Median(t));
  std::printf("the template adds %.0f ns\n", bench::Median(t) - bench::Median(b));
  return 0;
}
