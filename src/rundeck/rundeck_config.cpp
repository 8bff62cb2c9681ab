// rundeck_config.cpp -- the keys of the "rundeck" section of config.json
#include "rundeck/rundeck_config.hpp"

#include <curl/curl.h>

#include <string_view>

namespace rundeck {
namespace {

using namespace config_decoder;

// A whole number from Min to Max into `Member` of a `Record`.
template <class Record, std::int64_t Record::*Member, std::int64_t Min, std::int64_t Max>
Verdict setWithin(Record& r, Number n) {
  if (!n.whole || *n.whole < Min || *n.whole > Max) return Refused();
  r.*Member = *n.whole;
  return Taken();
}

constexpr auto setLines = setWithin<LogTailConfig, &LogTailConfig::Lines, 1, 100>;
constexpr auto setTimeout = setWithin<LogTailConfig, &LogTailConfig::TimeoutSeconds, 1, 30>;
// Version 14 is the first with execution output as JSON.
constexpr auto setApiVersion = setWithin<RundeckConfig, &RundeckConfig::ApiVersion, 14, 1000>;

constexpr Field kLogTailFields[] = {
    Whole<setLines>("lines", "\"rundeck.log_tail.lines\" must be a whole number from 1 to 100"),
    Texts<&LogTailConfig::Triggers>("triggers",
                                    "\"rundeck.log_tail.triggers\" must be an array of strings"),
    Whole<setTimeout>(
        "timeout_seconds",
        "\"rundeck.log_tail.timeout_seconds\" must be a whole number of seconds from 1 to 30"),
};

const Keys<LogTailConfig> kLogTailKeys{{kLogTailFields}};

constexpr Field kFields[] = {
    Flag<&RundeckConfig::AcceptXml>("accept_xml", "\"rundeck.accept_xml\" must be true or false"),
    Text<&RundeckConfig::Url>("url", "\"rundeck.url\" must be a string"),
    Text<&RundeckConfig::ApiToken>("api_token", "\"rundeck.api_token\" must be a string"),
    Whole<setApiVersion>("api_version",
                         "\"rundeck.api_version\" must be a whole number from 14 to 1000"),
    Text<&RundeckConfig::CaFile>("ca_file", "\"rundeck.ca_file\" must be a string"),
    Section<&RundeckConfig::LogTail>("log_tail", kLogTailKeys,
                                     "\"rundeck.log_tail\" must be an object"),
};

// Whether libcurl reads a host from `url`. Without one ("https://"), the path
// would be taken for the host, and the token sent wherever that name leads.
// libcurl reads "http:///api" as the host "api", so the authority must not be
// empty as written either.
bool namesHost(const std::string& url) {
  const std::size_t authority = url.find("://") + 3;
  if (authority >= url.size() ||
      std::string_view("/?#").find(url[authority]) != std::string_view::npos) {
    return false;
  }
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  char* host = nullptr;
  const bool named = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                     curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                     host != nullptr && host[0] != '\0';
  curl_free(host);
  curl_url_cleanup(parsed);
  return named;
}

}  // namespace

const Keys<RundeckConfig> kRundeckKeys{{kFields}};

MaybeError CheckRundeck(const RundeckConfig& r) {
  if (!r.LogTail) return std::nullopt;
  if (r.Url.empty()) {
    return Error{"\"rundeck.log_tail\" needs \"rundeck.url\", the address of Rundeck"};
  }
  if (r.Url.rfind("https://", 0) != 0 && r.Url.rfind("http://", 0) != 0) {
    return Error{"\"rundeck.url\" must start with https:// or http://"};
  }
  if (!namesHost(r.Url)) {
    return Error{"\"rundeck.url\" must name Rundeck's host, as in \"https://rundeck.example.com\""};
  }
  if (r.ApiToken.empty()) {
    return Error{"\"rundeck.log_tail\" needs \"rundeck.api_token\", a token of Rundeck's API"};
  }
  return std::nullopt;
}

}  // namespace rundeck
