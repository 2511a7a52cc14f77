/*
 * Picks the sign-in result or a hand-off ticket out of a start-up string. Both parsers answer
 * nothing instead of an error for input that does not fit, and a ticket in whatever form has to
 * pass is_handoff_ticket.
 */
#include "deep_link.h"

#include <algorithm>

#include "vorlix/text/ascii.h"
#include "vorlix/url/form.h"
#include "vorlix/url/url.h"

namespace vorlix::desktop {
namespace {

constexpr std::string_view kHandoffFlag = "--handoff=";
constexpr std::size_t kTicketLength = 40;

}  // namespace

std::optional<std::string> parse_sso_result_query(std::string_view url) {
  auto parsed = url::parse_absolute(url);
  if (!parsed) return std::nullopt;
  // The host of a custom scheme keeps its case, so "SSO" is deliberately another host.
  if (parsed->scheme != "vorlix-seller" || parsed->host != "sso" || parsed->path != "/result") return std::nullopt;
  return parsed->query;
}

bool is_handoff_ticket(std::string_view text) {
  return text.size() == kTicketLength && std::all_of(text.begin(), text.end(), text::is_ascii_hex);
}

std::optional<std::string> parse_handoff_ticket(std::string_view arg) {
  if (auto parsed = url::parse_absolute(arg); parsed && parsed->query) {
    // A pair that does not fit is passed over, so "ticket=abc" followed by a valid ticket pair
    // yields the second.
    for (auto& [key, value] : url::form_pairs(*parsed->query)) {
      if (key == "ticket" && is_handoff_ticket(value)) return std::move(value);
    }
  }
  // The flag has 10 characters, so the whole argument must be exactly 50 long; trailing text rules
  // it out.
  if (arg.size() == kHandoffFlag.size() + kTicketLength && arg.starts_with(kHandoffFlag)) {
    const auto ticket = arg.substr(kHandoffFlag.size());
    if (is_handoff_ticket(ticket)) return std::string(ticket);
  }
  if (is_handoff_ticket(arg)) return std::string(arg);
  return std::nullopt;
}

}  // namespace vorlix::desktop
