/*
 * Pins how a cloud failure is classified, with no server involved. One table fixes which kinds may
 * be tried again, another the `Errc` that a kind and status become for the rest of the program,
 * and the last what `status_error` builds from an HTTP status and a raw body. Each check prints
 * the kind or the case name, so a failing row can be found.
 */
#include "vorlix/cloud_client/error.h"

#include <gtest/gtest.h>

namespace vorlix::cloud_client {
namespace {

TEST(CloudError, RetryableByKind) {
  struct Case {
    CloudErrc kind;
    bool retry;
  };
  constexpr Case kCases[] = {
      {CloudErrc::network, true},       {CloudErrc::timeout, true},   {CloudErrc::throttled, true},
      {CloudErrc::server, true},        {CloudErrc::cancelled, false}, {CloudErrc::unauthorized, false},
      {CloudErrc::rejected, false},     {CloudErrc::bad_reply, false}, {CloudErrc::too_large, false},
      {CloudErrc::invalid_request, false},
  };
  // Only the kind is given and the status keeps its default, so the answer has to come from the
  // kind alone.
  for (const auto& c : kCases) EXPECT_EQ(retryable(CloudError{c.kind}), c.retry) << kind_name(c.kind);
}

// The kind a failure keeps as a `vorlix::Error`: a refusal by its status.
TEST(CloudError, ErrorKindByKindAndStatus) {
  struct Case {
    CloudErrc kind;
    int status;
    Errc expected;
  };
  // The status matters for `rejected` only: 403 gives `denied`, 404 and 410 give `not_found`, and
  // 409 and 400 give `failed`.
  constexpr Case kCases[] = {
      {CloudErrc::network, 0, Errc::unavailable},      {CloudErrc::timeout, 0, Errc::timeout},
      {CloudErrc::cancelled, 0, Errc::cancelled},      {CloudErrc::throttled, 429, Errc::busy},
      {CloudErrc::server, 503, Errc::unavailable},     {CloudErrc::unauthorized, 401, Errc::denied},
      {CloudErrc::rejected, 403, Errc::denied},        {CloudErrc::rejected, 404, Errc::not_found},
      {CloudErrc::rejected, 410, Errc::not_found},     {CloudErrc::rejected, 409, Errc::failed},
      {CloudErrc::rejected, 400, Errc::failed},        {CloudErrc::bad_reply, 200, Errc::unavailable},
      {CloudErrc::too_large, 200, Errc::unavailable},  {CloudErrc::invalid_request, 0, Errc::invalid},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(error_kind(CloudError{c.kind, c.status}), c.expected) << kind_name(c.kind) << " " << c.status;
  }
}

TEST(CloudError, StatusAndCodeOfAnErrorReply) {
  struct Case {
    std::string_view name;
    int status;
    std::string_view body;
    CloudErrc kind;
    std::string_view code;
  };
  // 599 and 600 mark the upper edge of the server range. The code is taken only from a string
  // member of a JSON object, so `{"code":17}` and `["code"]` leave it empty without changing the
  // kind.
  constexpr Case kCases[] = {
      {"throttled", 429, "", CloudErrc::throttled, ""},
      {"server", 500, "<html>oops</html>", CloudErrc::server, ""},
      {"last 5xx", 599, "", CloudErrc::server, ""},
      {"unauthorized", 401, R"({"code":"TOKEN_EXPIRED"})", CloudErrc::unauthorized, "TOKEN_EXPIRED"},
      {"forbidden is a refusal", 403, "", CloudErrc::rejected, ""},
      {"conflict with the cloud's code", 409, R"({"code":"SNAPSHOT_CONFLICT","message":"x"})", CloudErrc::rejected,
       "SNAPSHOT_CONFLICT"},
      {"code that is no string", 409, R"({"code":17})", CloudErrc::rejected, ""},
      {"body that is no object", 400, R"(["code"])", CloudErrc::rejected, ""},
      {"redirect not followed", 302, "", CloudErrc::rejected, ""},
      {"600 is no server error", 600, "", CloudErrc::rejected, ""},
  };
  for (const auto& c : kCases) {
    const auto error = status_error(c.status, std::string(c.body));
    EXPECT_EQ(error.kind, c.kind) << c.name;
    EXPECT_EQ(error.status, c.status) << c.name;
    EXPECT_EQ(error.code, c.code) << c.name;
    // The body is kept as it came, even when it is HTML or yields no code.
    EXPECT_EQ(error.detail, c.body) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::cloud_client
