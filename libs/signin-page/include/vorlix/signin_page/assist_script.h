#pragma once
// The login assistant's in-page function on a marketplace sign-in page: whether the
// page is one it may act on, writing the account's user name and password into fields
// that are empty or its own, choosing the authenticator method, and writing a one-time
// code into the very document it inspected. It answers with decisions, never values.
//
//   auto seen = co_await signin_page::cdp_assist_inspect(page, {.username = user, .otp_type = "totp"});
//   if (seen && (*seen)["eligible"] == true) co_await signin_page::cdp_assist_reconcile(page, {...});
//
// Like the probe it runs in the isolated world of the page's main frame, only after
// the frame's address passed the marketplace origin list on this side: the options
// carry the password and never enter the page's own world. Its marks
// (data-vorlix-credential-filled, data-vorlix-field-protected) live in the DOM,
// where the account guard sees them; the guard's protection flag is read from the
// page's main world and handed in.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/session.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::signin_page {

namespace asio = boost::asio;

struct AssistOptions {
  std::string username;
  std::string password;  // empty: no password is written and no passkey offer switched
  std::string otp_type;  // the account's code type ("totp", "none", ...)
  bool credentials_only = false;                    // reconcile: no method choice at all
  std::string otp_kind;                             // fill: "totp" or "email"
  std::string value;                                // fill: the six-digit code
  std::optional<std::string> expected_document_id;  // fill: from the inspection
};

// {blocked true, credentialStage false, otpKind "unknown", methodSelected false}: the
// answer for a page outside the origin list, which is not touched.
json::Json assist_blocked_result();

// The expression applying the function to `options` (written compactly, keys sorted).
std::string assist_expression(const json::Json& options);

// mode "inspect": the starting answer plus documentId and eligible. No password goes in.
asio::awaitable<Result<json::Json>> cdp_assist_inspect(cdp::CdpSession& session, AssistOptions options);
// No mode: credentials and method choice.
asio::awaitable<Result<json::Json>> cdp_assist_reconcile(cdp::CdpSession& session, AssistOptions options);
// mode "fillOtp": `filled` when the code went in. No password goes in.
asio::awaitable<Result<json::Json>> cdp_assist_fill_otp(cdp::CdpSession& session, AssistOptions options);

}  // namespace vorlix::signin_page
