/*
 * Translates between the verbs a user types and the names the registry holds, which have the form
 * namespace, dot, verb with underscores. The lookup tries the candidate names in order, and only
 * when none is found are the nearest verbs gathered for the error text. Both steps search the same
 * namespaces, so a suggestion comes from where the lookup looked.
 */
#include "verbs.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vorlix::cli {
namespace {

std::string underscored(std::string_view verb) {
  std::string out(verb);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

std::string hyphenated(std::string_view verb) {
  std::string out(verb);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The order is the lookup order: for "browser", a browser verb wins over a lifecycle verb of the
// same name. An unknown namespace gives an empty list, hence no candidates and no suggestions.
std::vector<std::string_view> namespaces_of(std::string_view ns) {
  if (ns == "browser") return {"browser", "lifecycle"};
  if (ns == "lifecycle") return {"lifecycle"};
  if (ns == "account") return {"account"};
  return {};
}

// Words other tools use for a command of this one.
struct Synonym {
  std::string_view word, verb;
};
// Words are compared with the typed verb after it is lowered and underscored, so they must be
// written that way. Verbs must match the registry's spelling, or the row is skipped.
constexpr Synonym kSynonyms[] = {
    {"type", "fill"},        {"input", "fill"},       {"text", "get_text"},  {"attr", "get_attr"},
    {"open", "navigate"},    {"go", "goto"},          {"visit", "navigate"}, {"url", "navigate"},
    {"key", "press"},        {"keys", "key_combo"},   {"js", "eval"},        {"evaluate", "eval"},
    {"run", "eval"},         {"shot", "screenshot"},  {"capture", "screenshot"},
    {"resize", "set_viewport"}, {"viewport", "set_viewport"}, {"refresh", "reload"},
    {"start", "launch"},     {"stop", "close"},       {"quit", "close"},     {"ps", "list"},
    {"cookie", "cookies"},   {"frames", "frame"},     {"tabs", "tab"},       {"sleep", "wait"},
};

// Edits (insert, delete, substitute, swap two neighbours) from one word to the other.
std::size_t distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i characters of a and the first j of b.
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours count as one edit, not two: "opne" is 1 away from "open".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

}  // namespace

std::vector<std::string> candidate_names(std::string_view ns, std::string_view verb) {
  std::vector<std::string> out;
  for (auto each : namespaces_of(ns)) out.push_back(std::string(each) + "." + underscored(verb));
  return out;
}

std::vector<std::string> nearest_verbs(const command_registry::Registry& registry, std::string_view ns,
                                       std::string_view verb) {
  std::vector<std::string> verbs;
  for (auto each : namespaces_of(ns)) {
    const std::string prefix = std::string(each) + ".";
    for (const auto& spec : registry.specs()) {
      if (spec.name.starts_with(prefix)) verbs.push_back(spec.name.substr(prefix.size()));
    }
  }
  // Case is folded here but not in candidate_names, so "Get-Text" can miss the lookup and still
  // match get_text at distance 0.
  const std::string typed = lower(underscored(verb));
  std::vector<std::string> out;
  // A verb may arrive as a synonym and as a near match, or from two namespaces; it is listed once.
  auto add = [&out](std::string_view name) {
    std::string shown = hyphenated(name);
    if (std::find(out.begin(), out.end(), shown) == out.end()) out.push_back(std::move(shown));
  };
  // Synonyms go in first, as spelling alone would miss them: "shot" is 6 edits from "screenshot".
  for (const auto& synonym : kSynonyms) {
    if (synonym.word == typed && std::find(verbs.begin(), verbs.end(), synonym.verb) != verbs.end()) add(synonym.verb);
  }
  // A slip of a key or two, fewer in a short word.
  const std::size_t allowed = std::max<std::size_t>(1, typed.size() / 3);
  std::vector<std::pair<std::size_t, std::string>> near;
  for (const auto& name : verbs) {
    const std::size_t d = distance(typed, name);
    if (d <= allowed) near.emplace_back(d, name);
  }
  // Closest first; a stable sort keeps equal distances in the order they were gathered.
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [d, name] : near) add(name);
  // Cutting last drops the farthest matches and keeps the synonym at the front.
  if (out.size() > 3) out.resize(3);
  return out;
}

}  // namespace vorlix::cli
