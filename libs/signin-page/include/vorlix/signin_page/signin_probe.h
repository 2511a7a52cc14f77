#pragma once
// Asking a marketplace sign-in page, through one fixed in-page function, which
// sign-in fields it shows, which are still empty, what one-time code it wants and
// whether a person is needed; and filling one field only while the page is still
// the one that was asked.
//
//   auto probe = co_await signin_page::cdp_amazon_probe(page, selectors, "seller@example.com");
//   auto answer = signin_page::probe_answer_of(probe ? *probe : json::Json());
//   if (answer.password)
//     co_await signin_page::cdp_fill_amazon_checked(page, *answer.password, secret, std::nullopt,
//                                             answer.document_key, "seller@example.com", selectors);
//
// The function answers with opaque field handles (attribute selectors) and decisions,
// never with field values. Both calls run it in an isolated world of the page's main
// frame, after the frame's address has passed the marketplace origin list on this
// side, so the page's own scripts never see a credential travel; the function checks
// the origin again inside. Marks it leaves live in the DOM ("data-vorlix-*"
// attributes), which the page and the account guard see as well.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/session.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::signin_page {

namespace asio = boost::asio;

// The text of every refused fill; the caller cannot tell which test refused.
inline constexpr std::string_view kFillRefused = "登录页面已变化、需人工验证或字段已有内容，已停止填充";

// The expression that calls the in-page function with `options` (a JSON object; any
// other value counts as {}), after its "origins" member has been set to the
// marketplace origin list. Options are written compactly with keys in byte order.
// Evaluated on its own it acts in whatever world it runs in.
std::string amazon_dom_expression(json::Json options);

// The probe result: {allowed, username, password, otp, otpKind, challenge,
// documentKey, stage}, or on a page that is not a sign-in page {allowed true, ...,
// authenticated} without stage. A page whose address is not on the origin list gives
// {allowed false, three null handles, otpKind "unknown", "", ""} and is not touched.
// `selectors` maps "login.emailInput" / "login.passwordInput" to extra CSS selectors.
// DevTools failures come back as their texts (cdp::CdpError::message()), a script that
// threw as "JS 执行异常: <exceptionDetails json>".
asio::awaitable<Result<json::Json>> cdp_amazon_probe(cdp::CdpSession& session, json::Json selectors,
                                                     std::optional<std::string> expected_username);

// The probe's answer as its readers use it. A member that is missing or not a string
// reads as absent; `allowed` only when it is true.
struct ProbeAnswer {
  bool allowed = false;
  std::optional<std::string> username;  // handle of the empty name field
  std::optional<std::string> password;  // handle of the empty password field
  std::optional<std::string> otp;       // handle of the one-time code field
  std::optional<std::string> otp_kind;
  std::optional<std::string> challenge;  // "" when the page needs no person
  std::optional<std::string> document_key;

  bool operator==(const ProbeAnswer&) const = default;
};

// Reads any JSON value (the probe's answer, or anything else) as an answer.
ProbeAnswer probe_answer_of(const json::Json& answer);

// Writes `value` into the field behind `selector` (a handle from the probe), or into
// six one-character code boxes digit by digit, only when the page still has the
// expected document key, shows no challenge, recognises the field itself and the
// field is empty or already holds exactly the value. Every refusal, and any address
// outside the origin list, gives kFillRefused; nothing is sent to such a page.
// Filled name and password fields are marked, and made read-only while the page's
// field protection flag (set by the account guard) is on.
asio::awaitable<Status> cdp_fill_amazon_checked(cdp::CdpSession& session, std::string selector, std::string value,
                                                std::optional<std::string> otp_kind,
                                                std::optional<std::string> expected_document_key,
                                                std::optional<std::string> expected_username,
                                                std::optional<json::Json> selectors);

// Evaluates `expression` (cdp_eval's settings and texts) in the same isolated world of
// the page's main frame, once the frame's address has passed the origin list from
// this side and again from inside the world; nothing, and nothing sent to the page,
// when it has not. For the login steps' own scripts, which must never act on a page
// outside the list nor share the page's main world.
asio::awaitable<Result<std::optional<json::Json>>> eval_on_signin_page(cdp::CdpSession& session,
                                                                       std::string expression);

}  // namespace vorlix::signin_page
