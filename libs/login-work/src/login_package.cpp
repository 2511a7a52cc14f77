// A shop's launch-login package: reading, checking and fetching it (up to three tries,
// the token resolved again around every request, the reply classified by kind).

#include "vorlix/login_work/login_package.h"

#include <optional>
#include <utility>

#include "vorlix/cloud_client/client.h"
#include "vorlix/json/member.h"
#include "vorlix/login_work/assist_token.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/session/store.h"

namespace vorlix::login_work {
namespace {

namespace asio = boost::asio;
using json::Json;

// Far beyond any real package; a reply past it is treated as unreadable.
constexpr std::size_t kMaxPackageBytes = 4 * 1024 * 1024;

std::unexpected<PackageFailure> failed(PackageErrc kind, int status = 0) {
  return std::unexpected(PackageFailure{kind, status});
}

// Works on bytes, so a non-ASCII letter fails along with '/', '.' and the empty id: "shop_1-a"
// passes, "a/b" does not.
bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

// Unicode White_Space, as a blank-text check must see it (a name of only U+3000 is blank).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes UTF-8 one character at a time and stops at the first that is not white space. Empty text
// counts as blank.
bool blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A character cut off at the end counts as text, and stopping here keeps the loop below within
    // the string.
    if (i + length > text.size()) return false;
    char32_t c = lead;
    if (length > 1) {
      // The shift leaves the lead byte's payload bits. U+3000 is E3 80 80: length 3 gives the mask
      // 0x0F and the value 3, and two rounds of six zero bits make it 0x3000.
      c = lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += length;
  }
  return true;
}

// One good entry is enough: ["", "#email"] passes, while a missing list, a non-array or [" ", 5]
// does not.
bool has_non_blank_string(const Json* list) {
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& element : *list) {
    if (element.is_string() && !blank(element.get_ref<const std::string&>())) return true;
  }
  return false;
}

// One request: token, GET, classification, token again. Runs on the blocking pool.
PackageResult<Json> one_try(const cloud_client::Endpoint& cloud, const std::string& shop_id, const std::string& token,
                            bool had_session, const PackageClient& client) {
  // Without a usable token no request is sent, and since that kind is not retryable the tries end
  // too.
  auto bearer = package_token(token, had_session);
  if (!bearer) return std::unexpected(bearer.error());

  auto request = cloud_client::Call::get({"seller", "shops", shop_id, "launch-login-package"})
                     .with_bearer(std::move(*bearer))
                     .with_limit(client.timeout)
                     .with_max_body(kMaxPackageBytes);
  request.connect_limit = client.connect_timeout;

  // The handlers fill these by reference while stream runs. A handler can fail with text alone, so
  // the status is kept here.
  std::optional<int> refused_status;
  std::string body;
  cloud_client::StreamHandlers handlers;
  handlers.on_head = [&](const cloud_client::Head& head) -> Status {
    // Only a 2xx body is read; any other status ends the exchange here.
    if (!head.ok()) {
      refused_status = head.status;
      return fail("status");
    }
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> Status {
    // Tested before the append, so the collected body can't grow past the cap; a body of exactly
    // the cap is still taken.
    if (body.size() + piece.size() > kMaxPackageBytes) return fail("too large");
    body.append(piece);
    return {};
  };
  auto head = cloud_client::stream(cloud, request, handlers);

  PackageResult<Json> outcome;
  // Tested before `head`, because on_head itself ended the exchange and the status says more than
  // the resulting error.
  if (refused_status) {
    outcome = failed(PackageErrc::refused, *refused_status);
  } else if (!head && !head.error().refused && !head.error().head_seen) {
    // Nothing came back. An invalid request was not fit to send, which is told apart from a
    // network failure, though both may be retried.
    outcome = failed(head.error().error.kind == cloud_client::CloudErrc::invalid_request
                         ? PackageErrc::client_unavailable
                         : PackageErrc::no_response);
  } else if (!head) {
    // The reply had begun or a handler stopped it, so there is no whole body to parse.
    outcome = failed(PackageErrc::unreadable_reply);
  } else if (auto package = parse_login_package(body); !package) {
    outcome = failed(PackageErrc::unreadable_reply);
  } else if (auto valid = validate_package(*package); !valid) {
    // The package arrived whole but lacks something. These kinds are not retryable, so the user
    // hears of it after this try.
    outcome = std::unexpected(valid.error());
  } else {
    outcome = std::move(*package);
  }

  // A sign-out or a change of user during the request drops even a good package.
  if (auto again = package_token(token, had_session); !again) return std::unexpected(again.error());
  // Reached only when the second token check passes. Its refusal replaces even a retryable
  // failure, which stops further tries.
  return outcome;
}

asio::awaitable<void> timer_pause(std::chrono::milliseconds d) { co_await runtime::sleep_for(d); }

}  // namespace

bool retryable(const PackageFailure& failure) {
  switch (failure.kind) {
    case PackageErrc::client_unavailable:
    case PackageErrc::no_response:
    case PackageErrc::unreadable_reply:
      return true;
    case PackageErrc::refused:
      // 429 and 503 may pass later; 401 or 404 would be answered the same way again.
      return failure.status == 429 || (failure.status >= 500 && failure.status <= 599);
    case PackageErrc::environment_mismatch:
    case PackageErrc::base_invalid:
    case PackageErrc::no_usable_token:
    case PackageErrc::username_missing:
    case PackageErrc::password_missing:
    case PackageErrc::playbook_incomplete:
      return false;
  }
  return false;
}

PackageStatus check_target(std::string_view base, std::string_view shop_id, std::string_view profile_id,
                           std::string_view production_base) {
  if (!valid_id(shop_id) || !valid_id(profile_id)) return failed(PackageErrc::environment_mismatch);
  const auto trimmed = without_trailing_slashes(base);
  // Only `base` is trimmed, so `production_base` has to come without a trailing '/' to match. A
  // base made of slashes alone ends up empty and is refused.
  if (trimmed.empty() || trimmed != production_base) return failed(PackageErrc::base_invalid);
  return {};
}

// Reads the stored session afresh on each call, which is how one_try notices a sign-out during its
// request. The different refusals all become one kind here.
PackageResult<std::string> package_token(std::string_view token, bool had_session) {
  auto chosen = assist_token(token, had_session, session::store::read());
  if (!chosen) return failed(PackageErrc::no_usable_token);
  return std::move(*chosen);
}

Result<Json> parse_login_package(std::string_view body) {
  return json::parse(body, {.duplicates = json::Duplicates::last_wins});
}

// Checks username, password and playbook in that order and reports the first that fails, so a
// package lacking all three gives username_missing.
PackageStatus validate_package(const Json& package) {
  const auto* username = json::member(package, "username");
  if (username == nullptr || !username->is_string() || blank(username->get_ref<const std::string&>())) {
    return failed(PackageErrc::username_missing);
  }
  const auto* password = json::member(package, "password");
  // Unlike the username, a password of spaces alone is accepted, since spaces may be part of it.
  if (password == nullptr || !password->is_string() || password->get_ref<const std::string&>().empty()) {
    return failed(PackageErrc::password_missing);
  }
  const Json* dsl = json::member(package, "dsl");
  // A missing "dsl" leaves both pointers null, which the test below takes as an incomplete
  // playbook.
  const Json* steps = dsl ? json::member(*dsl, "steps") : nullptr;
  const Json* selectors = dsl ? json::member(*dsl, "selectors") : nullptr;
  const bool complete = steps != nullptr && steps->is_array() && !steps->empty() && selectors != nullptr &&
                        has_non_blank_string(json::member(*selectors, "login.emailInput")) &&
                        has_non_blank_string(json::member(*selectors, "login.passwordInput"));
  if (!complete) return failed(PackageErrc::playbook_incomplete);
  return {};
}

asio::awaitable<PackageResult<Json>> read_login_package(asio::any_io_executor blocking, cloud_client::Endpoint cloud,
                                                        std::string base, std::string token, std::string shop_id,
                                                        PackageClient client, bool had_session, Pause pause) {
  // The shop id stands in for both ids: it goes into the path, so it must pass the id rule.
  if (auto valid = check_target(base, shop_id, shop_id, cloud.base()); !valid) co_return std::unexpected(valid.error());
  if (!pause) pause = Pause(timer_pause);

  // Must stay one more than the number of entries in kRetryPauses: tries 0 and 1 use pauses 0 and
  // 1, and try 2 returns before the index is used.
  constexpr int kTries = 3;
  for (int attempt = 0;; ++attempt) {
    // Captures by value, so each try on the blocking pool works on its own copies.
    auto request = [cloud, shop_id, token, had_session, client] {
      return one_try(cloud, shop_id, token, had_session, client);
    };
    auto outcome = co_await runtime::on_blocking(blocking, std::move(request));
    // Success, a lasting failure and the last try all leave here; the caller gets the last try's
    // failure, not the first one's.
    if (outcome || !retryable(outcome.error()) || attempt + 1 == kTries) co_return outcome;
    co_await pause(kRetryPauses[attempt]);
  }
}

}  // namespace vorlix::login_work
