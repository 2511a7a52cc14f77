/*
 * Tests the command registry from end to end: the built-in list, lookup by name, argument
 * validation, and dispatch to a handler or an engine. A dispatch test takes the built-in registry,
 * adds app commands of its own where it needs them, and hands name, JSON arguments, context and
 * engines to `run`, which blocks until the coroutine has a result. Fake handlers and engines write
 * what reached them into shared state, which the test reads after `run` returns. JSON is mostly
 * compared as compact text, so key order and the presence of null members count as well as values.
 */
#include "vorlix/command_registry/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "vorlix/command_registry/browser_specs.h"
#include "vorlix/command_registry/schema.h"
#include "test_paths.h"

namespace vorlix::command_registry {
namespace {

using testing::run;
using testing::test_engines;
using json::Json;

// Takes the value without an error branch, so it suits input that the test itself relies on being
// valid JSON, such as its literals and the listing file.
Json parse(std::string_view text) { return json::parse(text).value(); }

// Comparing whole vectors checks count, spelling and order at once: 27 browser commands, then four
// lifecycle ones, then api.request. A command added or moved in the registry has to be added or
// moved here at the same position.
TEST(BuiltinRegistry, HoldsThe32CommandsInTheirOrder) {
  const std::vector<std::string> expected = {
      "browser.snapshot", "browser.click",     "browser.fill",     "browser.navigate",     "browser.goto",
      "browser.press",    "browser.hover",     "browser.scroll",   "browser.screenshot",   "browser.eval",
      "browser.cookies",  "browser.wait",      "browser.select",   "browser.back",         "browser.forward",
      "browser.reload",   "browser.get_text",  "browser.get_attr", "browser.set_viewport", "browser.dialog",
      "browser.drag",     "browser.upload",    "browser.wait_for", "browser.tab",          "browser.frame",
      "browser.download", "browser.key_combo", "lifecycle.launch", "lifecycle.close",      "lifecycle.list",
      "lifecycle.status", "api.request"};
  const auto registry = Registry::builtin();
  std::vector<std::string> names;
  for (const auto& spec : registry.specs()) names.push_back(spec.name);
  EXPECT_EQ(names, expected);
  for (const auto& spec : registry.specs()) {
    EXPECT_EQ(spec.examples.size(), 1u) << spec.name;
    if (spec.name.starts_with("browser.")) {
      EXPECT_EQ(spec.ns, Namespace::browser) << spec.name;
      // A browser command keeps a function handler of its own even though dispatch offers it to
      // the browser engine first; that handler answers when the engine is unset or declines.
      EXPECT_TRUE(std::holds_alternative<FnHandler>(spec.handler)) << spec.name;
    }
  }
}

// Every text of every built-in command (summaries, argument names, types, defaults,
// descriptions, examples, handlers) against the listing kept beside this test.
TEST(BuiltinRegistry, ListsEveryCommandWithItsExactTexts) {
  std::ifstream in(VORLIX_BUILTIN_LISTING);
  // Stops here when the listing cannot be opened, since the next steps would otherwise parse an
  // empty text.
  ASSERT_TRUE(in) << VORLIX_BUILTIN_LISTING;
  std::stringstream golden;
  golden << in.rdbuf();
  const Json expected = parse(golden.str());
  const Json listing = Registry::builtin().listing();
  // The sizes must agree before the loop, which indexes both arrays up to the expected size.
  ASSERT_EQ(listing["commands"].size(), expected["commands"].size());
  // Comparing command by command makes a failure name the command that differs. The comparison of
  // whole documents after the loop also covers members outside "commands".
  for (std::size_t i = 0; i < expected["commands"].size(); ++i) {
    EXPECT_EQ(json::dump_compact(listing["commands"][i]), json::dump_compact(expected["commands"][i]))
        << expected["commands"][i]["name"];
  }
  // The whole document, keys in byte order as the listing writes them.
  EXPECT_EQ(json::dump_compact(listing), json::dump_compact(expected));
}

TEST(BuiltinRegistry, ListingFormOfAnAppCommand) {
  const auto registry = Registry::builtin();
  // `find` returns a raw pointer, so the registry stays in a local variable for as long as the
  // pointer is used.
  const auto* launch = registry.find("lifecycle.launch");
  ASSERT_NE(launch, nullptr);
  // The last piece uses the raw string delimiter x because its text contains a closing parenthesis
  // followed by a quote, which would end a plain R"( literal early.
  EXPECT_EQ(json::dump_compact(spec_json(*launch)),
            R"({"args":[{"default":null,"desc":"账号 ID","name":"account_id","required":true,"type":"string"}],)"
            R"("examples":["vorlix seller browser launch <acct>"],)"
            R"("handler":{"appKind":"invoke","kind":"app","target":"launch"},"name":"lifecycle.launch",)"
            R"x("namespace":"lifecycle","summary":"启动账号浏览器(经 app daemon,含 Extension/Session/Cookie 同步)"})x");
}

// Adding two specs of one name is accepted and both stay in the registry; lookup settles it by
// taking the earlier one. The misses cover a different case, a missing namespace, a mere prefix
// and a trailing blank, so no normalising happens on the way.
TEST(Find, MatchesTheWholeNameExactlyAndTheFirstOfTwins) {
  CommandSpec first{"app.x", Namespace::app, "first", {}, {}, AppHandler{"invoke", "one"}};
  CommandSpec second{"app.x", Namespace::app, "second", {}, {}, AppHandler{"invoke", "two"}};
  const auto registry = Registry::builtin().with_app_specs({first, second});
  ASSERT_NE(registry.find("app.x"), nullptr);
  EXPECT_EQ(registry.find("app.x")->summary, "first");
  EXPECT_EQ(registry.find("Browser.click"), nullptr);
  EXPECT_EQ(registry.find("click"), nullptr);
  EXPECT_EQ(registry.find("browser.clic"), nullptr);
  EXPECT_EQ(registry.find("browser.click "), nullptr);
}

// Validation of the built-in commands' arguments: what the handler would receive, or
// the error.
TEST(Validate, BuiltinArgumentsTable) {
  // One row of the table: `args` is JSON text parsed when the row runs, and `error` is read just
  // when `validated` is empty.
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    std::optional<std::string> validated;  // compact; nothing: an error
    std::string error;
  };
  // Null is treated differently by kind of argument. For an optional one it counts as not given,
  // so {"direction":null} yields "down"; for a required one it counts as given with the wrong
  // type, so the error is about the type and not about a missing argument. Arguments that are not
  // an object act like an empty object: browser.fill then lacks its selector, while browser.back,
  // which declares nothing, yields {}.
  const Case cases[] = {
      {"unknown key dropped, defaults filled, keys in byte order", "browser.click", R"({"selector":"12","foo":1})",
       R"({"double":false,"right":false,"selector":"12"})", ""},
      {"null defaults are present", "browser.goto", R"({"url":"https://a.example/"})",
       R"({"then":null,"url":"https://a.example/","wait_selector":null})", ""},
      {"optional given null takes its default", "browser.scroll", R"({"direction":null})",
       R"({"amount":500,"direction":"down"})", ""},
      {"required given null is a type error", "browser.fill", R"({"selector":null,"text":"x"})", std::nullopt,
       "参数 selector 类型错误,应为 string"},
      {"required missing", "browser.fill", R"({"text":"x"})", std::nullopt, "缺少必填参数 selector"},
      {"arguments null", "browser.fill", "null", std::nullopt, "缺少必填参数 selector"},
      {"arguments an array", "browser.fill", "[]", std::nullopt, "缺少必填参数 selector"},
      {"arguments an empty object", "browser.fill", "{}", std::nullopt, "缺少必填参数 selector"},
      {"first failing argument in declared order decides", "browser.fill", R"({"selector":1})", std::nullopt,
       "参数 selector 类型错误,应为 string"},
      {"fractions are numbers", "browser.set_viewport", R"({"width":1280.5,"height":800})",
       R"({"height":800,"width":1280.5})", ""},
      {"a string is not a bool", "browser.dialog", R"({"accept":"true"})", std::nullopt,
       "参数 accept 类型错误,应为 bool"},
      {"a number is not a string", "browser.get_attr", R"({"selector":"7","attribute":5})", std::nullopt,
       "参数 attribute 类型错误,应为 string"},
      {"an object is not an array", "browser.upload", R"({"selector":"5","files":{}})", std::nullopt,
       "参数 files 类型错误,应为 array"},
      {"an array is not an object", "api.request", R"({"method":"GET","path":"x","body":[]})", std::nullopt,
       "参数 body 类型错误,应为 object"},
      {"no declared arguments accept anything", "browser.back", R"({"x":1})", "{}", ""},
      {"no declared arguments accept non-objects", "browser.back", "42", "{}", ""},
      {"empty object: scroll defaults", "browser.scroll", "{}", R"({"amount":500,"direction":"down"})", ""},
      {"empty object: cookies domain is the empty text", "browser.cookies", "{}", R"({"domain":""})", ""},
      {"empty object: dialog accepts", "browser.dialog", "{}", R"({"accept":true})", ""},
      {"empty object: wait holds two nulls", "browser.wait", "{}", R"({"ms":null,"text":null})", ""},
      {"lifecycle.list declares nothing", "lifecycle.list", R"({"account_id":"a"})", "{}", ""},
      {"lifecycle.status needs the account", "lifecycle.status", "{}", std::nullopt, "缺少必填参数 account_id"},
      {"given false is kept", "browser.dialog", R"({"accept":false})", R"({"accept":false})", ""},
  };
  const auto registry = Registry::builtin();
  for (const auto& c : cases) {
    const auto* spec = registry.find(c.command);
    // An ASSERT returns from the test function, so the first row that trips one also ends the rows
    // after it; an EXPECT lets the table go on.
    ASSERT_NE(spec, nullptr) << c.name;
    auto got = schema::validate(parse(c.args), spec->args);
    if (c.validated) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(json::dump_compact(*got), *c.validated) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments. Comparing the whole error checks its kind along with its text.
      EXPECT_EQ(got.error(), (CommandError{CommandErrc::bad_args, c.error})) << c.name;
    }
  }
}

// No default and a default of null are different things. browser.goto has null defaults and its
// result holds "then":null, whereas here the default is std::nullopt and the key is absent, even
// when the caller passes null explicitly.
TEST(Validate, OptionalArgumentWithoutDefaultIsLeftOut) {
  const std::vector<ArgSpec> specs = {ArgSpec{"limit", ArgType::number, false, std::nullopt, "d"}};
  EXPECT_EQ(json::dump_compact(schema::validate(parse("{}"), specs).value()), "{}");
  EXPECT_EQ(json::dump_compact(schema::validate(parse(R"({"limit":null})"), specs).value()), "{}");
  EXPECT_EQ(json::dump_compact(schema::validate(parse(R"({"limit":3})"), specs).value()), R"({"limit":3})");
}

// A registry whose commands record what reached them.
struct Seen {
  // Optional, so that a handler that never ran can be told from one that ran and received JSON
  // null.
  std::optional<Json> args;
  std::optional<CommandCtx> ctx;
};

// The error repeats the name unchanged, with its case kept, so the caller sees exactly what was
// looked up.
TEST(Dispatch, RefusesUnknownNamesAsReceived) {
  const auto registry = Registry::builtin();
  for (const char* name : {"Browser.click", "click", "browser.nope", ""}) {
    auto got = run(registry, name, Json::object());
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error(), (CommandError{CommandErrc::unknown_command, std::string("未知命令: ") + name}));
  }
}

TEST(Dispatch, ValidationFailureNeverReachesTheHandler) {
  auto seen = std::make_shared<Seen>();
  // A coroutine lambda reaches its captures through the closure object, not through its own frame,
  // so the closure must outlive the run. That holds here because the handler and the registry are
  // locals and `run` blocks until the dispatch has finished.
  Exec exec = [seen](Json args, CommandCtx, Engines) -> asio::awaitable<CommandResult> {
    seen->args = args;
    co_return Json("ran");
  };
  const auto registry = Registry::builtin().with_app_specs(
      {CommandSpec{"app.fn", Namespace::app, "", {required_arg("id", ArgType::string, "")}, {}, FnHandler{exec}}});
  // The number 7 fails the string check on `id`, so dispatch returns the validation error and
  // `seen->args` stays empty.
  auto got = run(registry, "app.fn", parse(R"({"id":7})"));
  EXPECT_EQ(got.error().message, "参数 id 类型错误,应为 string");
  EXPECT_FALSE(seen->args.has_value());
}

TEST(Dispatch, FnHandlerGetsValidatedArgumentsAndTheContext) {
  auto seen = std::make_shared<Seen>();
  Exec exec = [seen](Json args, CommandCtx ctx, Engines) -> asio::awaitable<CommandResult> {
    seen->args = args;
    seen->ctx = ctx;
    co_return Json{{"ok", true}};
  };
  const auto registry = Registry::builtin().with_app_specs(
      {CommandSpec{"app.fn", Namespace::app, "", {optional_arg("n", ArgType::number, 1, "")}, {}, FnHandler{exec}}});
  // The caller passes just an undeclared key: `extra` is dropped and `n` takes its default, so the
  // handler sees {"n":1}. The context's fields are, in order, account id, core base, token and
  // app.
  auto got = run(registry, "app.fn", parse(R"({"extra":true})"), CommandCtx{"acct", "http://c", "tok", "seller"});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(json::dump_compact(*got), R"({"ok":true})");
  EXPECT_EQ(json::dump_compact(*seen->args), R"({"n":1})");
  EXPECT_EQ(seen->ctx->account_id, "acct");
  EXPECT_EQ(seen->ctx->core_base, "http://c");
  EXPECT_EQ(seen->ctx->token, "tok");
  EXPECT_EQ(seen->ctx->app, "seller");
}

TEST(Dispatch, HandlerErrorsComeBackUnchanged) {
  Exec exec = [](Json, CommandCtx, Engines) -> asio::awaitable<CommandResult> {
    // The status 502 differs from what an error built without one carries, so a dispatch that
    // rebuilt the error from kind and text would fail the comparison.
    co_return command_error(CommandErrc::cloud, "底层失败: 原样", 502);
  };
  const auto registry =
      Registry::builtin().with_app_specs({CommandSpec{"app.fn", Namespace::app, "", {}, {}, FnHandler{exec}}});
  // The handler's kind and status come back with its text.
  EXPECT_EQ(run(registry, "app.fn", Json::object()).error(), (CommandError{CommandErrc::cloud, "底层失败: 原样", 502}));
}

TEST(Dispatch, AppHandlerSendsKindTargetAndValidatedArgumentsToTheNamedApp) {
  struct Call {
    std::string app, kind, target;
    Json args;
  };
  auto calls = std::make_shared<std::vector<Call>>();
  Engines engines = test_engines();
  // Replaces the app engine with a recorder; the run time set by `test_engines` stays in place.
  // The parameters are taken by value, so they live in the coroutine's own frame.
  engines.app = [calls](std::string app, std::string kind, std::string target,
                        Json args) -> asio::awaitable<CommandResult> {
    calls->push_back({app, kind, target, args});
    co_return Json{{"launched", true}};
  };
  const auto registry = Registry::builtin();
  // The app name comes from the context, while kind and target come from the command's own app
  // handler. The undeclared `x` is gone before the engine is called.
  auto got = run(registry, "lifecycle.launch", parse(R"({"account_id":"a1","x":2})"), CommandCtx{"", "", "", "seller"},
                 engines);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(json::dump_compact(*got), R"({"launched":true})");
  // A second command under another app shows that the app is read from the context of each
  // dispatch and not remembered from the first.
  auto closed = run(registry, "lifecycle.close", parse(R"({"account_id":"a1"})"), CommandCtx{"", "", "", "buyer"},
                    engines);
  ASSERT_TRUE(closed.has_value());
  // Must hold before the elements are indexed below.
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].app, "seller");
  EXPECT_EQ((*calls)[0].kind, "invoke");
  EXPECT_EQ((*calls)[0].target, "launch");
  EXPECT_EQ(json::dump_compact((*calls)[0].args), R"({"account_id":"a1"})");
  EXPECT_EQ((*calls)[1].app, "buyer");
  EXPECT_EQ((*calls)[1].target, "close");
}

// `test_engines` sets nothing but the run time, so the app engine is empty here. The arguments are
// valid, which lets dispatch get past validation to the missing engine.
TEST(Dispatch, AppCommandWithoutAControlClientSaysSo) {
  auto got = run(Registry::builtin(), "lifecycle.launch", parse(R"({"account_id":"a1"})"));
  EXPECT_EQ(got.error().message, "command not available in this build: lifecycle.launch");
}

TEST(Dispatch, BrowserCommandsGoToTheVerbTranslationFirst) {
  struct Offer {
    std::string name;
    std::string account;
    Json args;
  };
  auto offers = std::make_shared<std::vector<Offer>>();
  Engines engines = test_engines();
  // The optional carries the engine's decision: a filled one, whether success or error, is the
  // final result, and an empty one passes the command on to its own handler. The explicit
  // CommandResult around the error marks it as an answer and not as a refusal to handle.
  engines.browser = [offers](std::string name, CommandCtx ctx,
                             Json args) -> asio::awaitable<std::optional<CommandResult>> {
    offers->push_back({name, ctx.account_id, args});
    if (name == "browser.snapshot") co_return CommandResult(Json{{"snapshot", "- button [ref=e1]"}});
    if (name == "browser.click") co_return CommandResult(command_error(CommandErrc::tool, "playwright-cli 退出码"));
    co_return std::nullopt;
  };
  const auto registry = Registry::builtin();
  const CommandCtx ctx{"acct-9", "", "", "seller"};

  auto snap = run(registry, "browser.snapshot", Json::object(), ctx, engines);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ((*snap)["snapshot"], "- button [ref=e1]");

  // An error from the engine ends the dispatch, so its text comes back and the command's own
  // handler does not run.
  auto click = run(registry, "browser.click", parse(R"({"selector":"3"})"), ctx, engines);
  EXPECT_EQ(click.error().message, "playwright-cli 退出码");

  // The fake engine declines browser.frame, so the text comes from the command's own handler.
  auto frame = run(registry, "browser.frame", Json::object(), ctx, engines);
  EXPECT_EQ(frame.error().message, browser_specs::kUnhandledBrowserCommand);

  // Three offers, since the declined browser.frame counts too. The recorded click arguments
  // already hold the defaults for `double` and `right`, so validation ran before the offer.
  ASSERT_EQ(offers->size(), 3u);
  EXPECT_EQ((*offers)[1].account, "acct-9");
  EXPECT_EQ(json::dump_compact((*offers)[1].args), R"({"double":false,"right":false,"selector":"3"})");

  // Only the browser namespace is offered.
  (void)run(registry, "lifecycle.list", Json::object(), ctx, engines);
  // The result of lifecycle.list is discarded because what matters is that the count has not moved
  // from 3.
  EXPECT_EQ(offers->size(), 3u);
}

// No browser engine is set here, which ends in the same place as an engine that declines. The text
// is spelled out instead of taken from the constant, so a change of wording shows up in this test.
// browser.click without its selector then fails in validation, before the handler's text could
// appear.
TEST(Dispatch, BrowserCommandsWithoutTranslationFailWithTheirOwnHandlersText) {
  auto got = run(Registry::builtin(), "browser.back", Json::object());
  EXPECT_EQ(got.error().message, "browser.* 命令应由 pw_cli 引擎(dispatch 拦截)处理;未映射命令请补 pw_try");
  // Validation still comes first.
  EXPECT_EQ(run(Registry::builtin(), "browser.click", Json::object()).error().message, "缺少必填参数 selector");
}

}  // namespace
}  // namespace vorlix::command_registry
