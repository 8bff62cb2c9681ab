// nearest_key.cpp -- unknown keys matched to the known ones by edit distance
#include "ctl/nearest_key.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ctl {
namespace {

char folded(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Edits from `a` to `b`: insertions, deletions, substitutions and swaps of neighbours.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = folded(a[i - 1]) == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && folded(a[i - 1]) == b[j - 2] && folded(a[i - 2]) == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string_view> NearestKey(std::string_view given,
                                           const config_decoder::Table& known) {
  // Longer keys leave room for more slips; a name that is not close to any is no slip.
  const std::size_t most = given.size() <= 4 ? 1 : 2;
  // Keys are short; a long name is compared only by its length's worth of work.
  if (given.size() > 64) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t bestDistance = most + 1;
  for (const config_decoder::Field& f : known.fields) {
    const std::size_t d = editDistance(given, f.key);
    if (d < bestDistance) {
      best = f.key;
      bestDistance = d;
    }
  }
  return best;
}

std::string UnknownKeyFinding(const config_decoder::UnknownKey& unknown) {
  std::string line = unknown.path + ": unknown key";
  if (const std::optional<std::string_view> meant = NearestKey(unknown.key, *unknown.known)) {
    return line + "; did you mean \"" + std::string(*meant) + "\"?";
  }
  std::string keys;
  for (const config_decoder::Field& f : unknown.known->fields) {
    if (!keys.empty()) keys += ", ";
    keys += f.key;
  }
  return line + " (known: " + keys + ")";
}

}  // namespace ctl
