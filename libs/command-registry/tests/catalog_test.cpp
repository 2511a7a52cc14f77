/*
 * Tests how a JSON catalogue becomes API commands and what those commands send. The reader tests
 * feed crafted texts to catalog_specs, the embedded catalogue is checked for form and order, and
 * the CatalogDispatch fixture runs commands by name against a loopback cloud that records
 * requests. A call there passes through the registry, argument validation, path filling and the
 * HTTP client, so the recorded target, headers and body show the result of the whole chain.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "vorlix/command_registry/api_catalog.h"
#include "vorlix/command_registry/api_http.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::command_registry {
namespace {

using json::Json;
using testing::run;
using testsupport::Reply;

std::vector<std::string> arg_names(const CommandSpec& spec) {
  std::vector<std::string> names;
  for (const auto& arg : spec.args) names.push_back(arg.name);
  return names;
}

TEST(CatalogReader, UnusableTextsAddNothing) {
  // These range from text that does not parse, through a wrong top-level type or a commands member
  // that is no array, to one entry whose name is not a string. Each yields an empty list instead
  // of an error.
  for (const char* text : {"", "not json", "[]", R"({"commands":{}})", R"({"commands":null})", R"({"other":[]})",
                           R"({"commands":[{"name":1}]})"}) {
    EXPECT_TRUE(api_http::catalog_specs(text).empty()) << text;
  }
  // The unparsable catalogue adds nothing, so the count is that of the built-in commands alone and
  // changes when one of them is added or removed.
  EXPECT_EQ(Registry::builtin().with_api_catalog("{").specs().size(), 32u);
}

TEST(CatalogReader, BuildsOneApiCommandPerEntry) {
  // Seven entries give five specs: the one with a numeric name and the bare string are skipped,
  // and the entries after them are still read.
  const auto specs = api_http::catalog_specs(R"({"commands":[
    {"name":"api.a_get","path":"a/{id}"},
    {"name":5,"method":"POST","path":"skipped"},
    "not an entry",
    {"name":"api.b_empty","method":"PUT","path":"b/{}/c","summary":"空"},
    {"name":"api.c_open","method":"POST","path":"c/{open/{x}"},
    {"name":"api.d_unclosed","method":"DELETE","path":"d/{id}/e/{rest"},
    {"name":"api.e_twice","method":"PATCH","path":"e/{id}/{id}","summary":7}
  ]})");
  ASSERT_EQ(specs.size(), 5u);
  struct Expected {
    const char* name;
    const char* method;
    const char* path;
    const char* summary;
    std::vector<std::string> args;
  };
  // A missing method becomes GET and a summary that is not a string becomes empty. A placeholder
  // runs from a brace to the next closing one, so "c/{open/{x}" has a single argument named
  // "open/{x". An unclosed brace gives no argument, and a placeholder used twice is listed twice.
  const Expected expected[] = {
      {"api.a_get", "GET", "a/{id}", "", {"id", "body"}},
      {"api.b_empty", "PUT", "b/{}/c", "空", {"", "body"}},
      {"api.c_open", "POST", "c/{open/{x}", "", {"open/{x", "body"}},
      {"api.d_unclosed", "DELETE", "d/{id}/e/{rest", "", {"id", "body"}},
      {"api.e_twice", "PATCH", "e/{id}/{id}", "", {"id", "id", "body"}},
  };
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    const auto& e = expected[i];
    EXPECT_EQ(spec.name, e.name);
    EXPECT_EQ(spec.ns, Namespace::api) << e.name;
    EXPECT_EQ(spec.summary, e.summary) << e.name;
    EXPECT_TRUE(spec.examples.empty()) << e.name;
    EXPECT_EQ(arg_names(spec), e.args) << e.name;
    const auto* http = std::get_if<HttpHandler>(&spec.handler);
    ASSERT_NE(http, nullptr) << e.name;
    EXPECT_EQ(http->method, e.method) << e.name;
    EXPECT_EQ(http->path, e.path) << e.name;
    // Stops one short of the end because the last argument is the body, which has different rules
    // and is checked after the loop.
    for (std::size_t a = 0; a + 1 < spec.args.size(); ++a) {
      EXPECT_TRUE(spec.args[a].required) << e.name;
      EXPECT_EQ(spec.args[a].type, ArgType::string) << e.name;
      EXPECT_EQ(spec.args[a].desc, "路径参数") << e.name;
      EXPECT_FALSE(spec.args[a].default_value.has_value()) << e.name;
    }
    const auto& body = spec.args.back();
    EXPECT_FALSE(body.required);
    EXPECT_EQ(body.type, ArgType::object);
    // The default is a JSON null and not a missing default, so validation puts a body member into
    // the result even when the caller gave none.
    EXPECT_EQ(body.default_value, Json(nullptr));
    EXPECT_EQ(body.desc, "JSON body(可选)");
  }
}

TEST(EmbeddedCatalog, IsSortedUniqueAndReadsWhole) {
  const auto text = embedded_api_catalog();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto parsed = json::parse(text).value();  // strict: no repeated keys
  // Printing the parsed text must give back the same bytes, so a change of indentation or a lost
  // final newline fails here.
  EXPECT_EQ(json::dump_pretty(parsed) + "\n", text) << "two-space pretty form with a final newline";
  const auto specs = api_http::catalog_specs(text);
  // Equal counts mean the reader skipped no entry.
  ASSERT_EQ(specs.size(), parsed["commands"].size());
  // Strictly less rejects a repeated name as well as a wrong order; a repeated name would leave
  // the second command out of reach of find().
  for (std::size_t i = 1; i < specs.size(); ++i) EXPECT_LT(specs[i - 1].name, specs[i].name);

  const auto registry = Registry::builtin().with_api_catalog(text);
  const auto* unlink = registry.find("api.budgetrulescontroller_unlinkcampaign");
  ASSERT_NE(unlink, nullptr);
  // Path arguments follow their order in the path, with the body last.
  EXPECT_EQ(arg_names(*unlink), (std::vector<std::string>{"id", "campaignid", "body"}));
  EXPECT_EQ(json::dump_compact(spec_json(*unlink)["handler"]),
            R"({"kind":"http","method":"DELETE","path":"ads/budget-rules/{id}/link/{campaignid}"})");
  const auto* findbyid = registry.find("api.biddingrulescontroller_findbyid");
  ASSERT_NE(findbyid, nullptr);
  EXPECT_EQ(findbyid->summary, "竞价规则详情");
}

// Catalogue commands against the loopback cloud, with a token given by the caller.
class CatalogDispatch : public ::testing::Test {
 protected:
  // The prefix "/" answers GET, POST and DELETE on whatever path a command builds, so the tests
  // judge the recorded request and not the reply.
  CatalogDispatch() {
    cloud.on_prefix("GET", "/", [](const testsupport::Recorded&) { return testsupport::Reply::json(200, R"({"ok":1})"); });
    cloud.on_prefix("POST", "/", [](const testsupport::Recorded&) { return testsupport::Reply::json(201, "{}"); });
    cloud.on_prefix("DELETE", "/", [](const testsupport::Recorded&) { return testsupport::Reply::json(200, "{}"); });
  }
  CommandResult call(const char* name, Json args) {
    // The token is not empty, so these calls do not depend on a stored session.
    return run(registry, name, std::move(args), CommandCtx{"", cloud.base(), "tok", "seller"});
  }
  testsupport::TempHome home;
  testsupport::FakeCloud cloud;
  Registry registry = Registry::builtin().with_api_catalog(embedded_api_catalog());
};

TEST_F(CatalogDispatch, FillsThePathAndSendsTheBodyOnlyWhenGiven) {
  // S1 and C2 land in the two placeholders of the route, and the body argument is sent as the JSON
  // body itself, without a "body" wrapper.
  auto got = call("api.costcontroller_addcostcomponent", {{"skuId", "S1"}, {"costId", "C2"}, {"body", {{"a", 1}}}});
  ASSERT_TRUE(got.has_value()) << got.error();
  auto bare = call("api.accountingauxiliaryitemscontroller_add", Json::object());
  ASSERT_TRUE(bare.has_value()) << bare.error();
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/finance/cost/sku/S1/cost/C2/components");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(requests[1].target, "/api/v1/finance/accounting/auxiliary-items");
  EXPECT_EQ(requests[1].body, "") << "a POST without a body argument has no body";
  EXPECT_FALSE(requests[1].headers.contains("content-type"));
}

TEST_F(CatalogDispatch, ArgumentErrorsComeBeforeAnyRequest) {
  // The id passes first, then campaignid is found missing: validation follows the order of the
  // specs.
  EXPECT_EQ(call("api.budgetrulescontroller_unlinkcampaign", {{"id", "1"}}).error().message, "缺少必填参数 campaignid");
  // A number is not turned into text for a string argument; 42 is refused where "42" would pass.
  EXPECT_EQ(call("api.biddingrulescontroller_findbyid", {{"id", 42}}).error().message, "参数 id 类型错误,应为 string");
  EXPECT_EQ(call("api.biddingrulescontroller_findbyid", {{"id", "1"}, {"body", Json::array()}}).error().message,
            "参数 body 类型错误,应为 object");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CatalogDispatch, ApiRequestPassesAnyPathThrough) {
  // The route is registered without a query, while the request carries "?dry=1" and still has to
  // reach it with the query intact.
  cloud.on("PATCH", "/api/v1/seller/shops/7", Reply::json(200, R"({"patched":true})"));
  auto got = call("api.request", {{"method", "PATCH"}, {"path", "/seller/shops/7?dry=1"}, {"body", {{"n", 1}}}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(json::dump_compact(*got), R"({"patched":true})");
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/seller/shops/7?dry=1");
  EXPECT_EQ(requests[0].body, R"({"n":1})");
  EXPECT_EQ(call("api.request", {{"path", "x"}}).error().message, "缺少必填参数 method");
}

// A value placed into the path stays one path segment: it can neither climb out of the
// route nor start a query or a fragment.
TEST_F(CatalogDispatch, PathValuesNeverChangeThePathOrQuery) {
  struct Case {
    const char* value;
    const char* target;
  };
  // Reserved characters are percent-encoded, so "a/b" becomes "a%2Fb" and a "%" becomes "%25". The
  // dot in "v1.2" stays as it is. Non-ASCII text is encoded byte by byte, which makes six escapes
  // of the two characters in the shop name. An empty value is accepted and leaves the path ending
  // in a slash.
  const Case cases[] = {
      {"42", "/api/v1/ads/bidding-rules/42"},
      {"a/b", "/api/v1/ads/bidding-rules/a%2Fb"},
      {"v1.2", "/api/v1/ads/bidding-rules/v1.2"},
      {"1?admin=true", "/api/v1/ads/bidding-rules/1%3Fadmin%3Dtrue"},
      {"1#frag", "/api/v1/ads/bidding-rules/1%23frag"},
      {"100%", "/api/v1/ads/bidding-rules/100%25"},
      {"a b", "/api/v1/ads/bidding-rules/a%20b"},
      {"店铺", "/api/v1/ads/bidding-rules/%E5%BA%97%E9%93%BA"},
      {"", "/api/v1/ads/bidding-rules/"},
  };
  for (const auto& c : cases) {
    // The cloud keeps what it has recorded, so it is emptied to make the count below belong to
    // this value alone.
    cloud.clear_requests();
    auto got = call("api.biddingrulescontroller_findbyid", {{"id", c.value}});
    ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error();
    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u) << c.value;
    EXPECT_EQ(requests[0].target, c.target) << c.value;
  }
  // Encoded or not, a value that a server could read as a dot segment would take the
  // request (and its bearer) outside the API prefix: it is refused and nothing is sent.
  for (const char* value : {"..", ".", "../../../admin", "a/../../admin", "..;", "..;x=1", "%2e%2e", "%252e"}) {
    cloud.clear_requests();
    auto got = call("api.biddingrulescontroller_findbyid", {{"id", value}});
    ASSERT_FALSE(got.has_value()) << value;
    EXPECT_NE(got.error().message.find("\"..\""), std::string::npos) << value << ": " << got.error();
    EXPECT_TRUE(cloud.requests().empty()) << value;
  }
}

}  // namespace
}  // namespace vorlix::command_registry
