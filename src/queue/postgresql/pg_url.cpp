// pg_url.cpp -- a PostgreSQL connection string as libpq reads it, and as the log may show it
#include "queue/postgresql/pg_url.hpp"

#include <libpq-fe.h>

#include <memory>

namespace queue {
namespace {

// libpq quotes the piece of the string it stumbled on, and for a URI the whole
// of it, which may hold the password; the words around the quotes are its own.
// Everything from the first quote to the last goes, since a quoted piece may
// hold quotes itself. A translation may quote otherwise, so the first byte
// outside ASCII ends the message too.
std::string ownWords(std::string_view message) {
  std::size_t end = 0;
  while (end < message.size() && message[end] != '\n' &&
         static_cast<unsigned char>(message[end]) < 0x80) {
    ++end;
  }
  std::string_view line = message.substr(0, end);
  const std::size_t first = line.find_first_of("\"'");
  if (first == std::string_view::npos) return std::string(line);
  const std::size_t last = line.find_last_of("\"'");
  return std::string(line.substr(0, first)) + "\"...\"" +
         std::string(last > first ? line.substr(last + 1) : std::string_view());
}

// libpq ends its messages with a newline and puts hints on lines of their own.
std::string oneLine(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos) {
      line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
      if (!out.empty()) out += ' ';
      out += line;
    }
    at = end + 1;
  }
  return out;
}

// libpq's reader ends a bare value at white space and takes a backslash as an
// escape; anything else stands as it is.
bool needsQuotes(std::string_view value) {
  return value.empty() || value.find_first_of(" \t\n\v\f\r'\\") != std::string_view::npos;
}

void appendValue(std::string& out, std::string_view value) {
  if (!needsQuotes(value)) {
    out += value;
    return;
  }
  out += '\'';
  for (const char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

void hideAll(std::string& text, std::string_view secret) {
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kHidden.size())) {
    text.replace(at, secret.size(), kHidden);
  }
}

}  // namespace

PgSettings ReadConnection(std::string_view conninfo) {
  PgSettings settings;
  // libpq stops reading at a NUL byte, so what follows would be dropped unseen.
  if (conninfo.find('\0') != std::string_view::npos) {
    settings.error = Error{"the connection string cannot be read: it holds a NUL byte"};
    return settings;
  }
  char* failure = nullptr;
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
      PQconninfoParse(std::string(conninfo).c_str(), &failure), &PQconninfoFree);
  if (!parsed) {
    const std::string words = failure ? ownWords(failure) : "out of memory";
    PQfreemem(failure);
    settings.error = Error{"the connection string cannot be read: " + words};
    return settings;
  }
  for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const bool secret =
        o->dispchar != nullptr && std::string_view(o->dispchar).find('*') != std::string_view::npos;
    settings.options.push_back(PgOption{o->keyword, o->val, secret});
  }
  return settings;
}

std::string ShownConnection(std::string_view conninfo) {
  const PgSettings settings = ReadConnection(conninfo);
  if (settings.error) return std::string(kUnreadableConnection);
  std::string shown;
  for (const PgOption& o : settings.options) {
    if (!shown.empty()) shown += ' ';
    shown += o.keyword;
    shown += '=';
    appendValue(shown, o.secret ? kHidden : std::string_view(o.value));
  }
  return shown;
}

std::string SafeMessage(std::string_view message, std::string_view conninfo) {
  const PgSettings settings = ReadConnection(conninfo);
  // The message is then most likely libpq's complaint about the string, which
  // quotes it; what ReadConnection says of it holds none of its text.
  if (settings.error) return settings.error->message;
  std::string text(message);
  for (const PgOption& o : settings.options) {
    if (o.secret && !o.value.empty()) hideAll(text, o.value);
  }
  text = oneLine(text);
  for (const PgOption& o : settings.options) {
    if (o.secret && !o.value.empty() && text.find(o.value) != std::string::npos) {
      return std::string(kWithheldMessage);
    }
  }
  return text;
}

}  // namespace queue
