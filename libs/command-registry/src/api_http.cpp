/*
 * Builds the command specs that reach the cloud API, plus the path and base helpers they rely on.
 * base_specs gives the fixed pass-through command, whose handler packs its arguments into a
 * CallRequest and awaits http(). catalog_specs turns a JSON catalogue into further specs, each
 * holding a method and a path template. Placeholders found in a template become required
 * arguments, and fill_path scans a template the same way to put argument values in their place.
 */
#include "vorlix/command_registry/api_http.h"

#include <utility>

#include <fmt/format.h>

#include "vorlix/command_registry/engines.h"
#include "vorlix/cloud_client/api_root.h"
#include "vorlix/cloud_client/call.h"
#include "vorlix/json/member.h"

namespace vorlix::command_registry::api_http {
namespace {


asio::awaitable<CommandResult> api_request(json::Json args, CommandCtx ctx, Engines engines) {
  CallRequest request;
  request.core_base = std::move(ctx.core_base);
  request.token = std::move(ctx.token);
  request.method = json::text_member(args, "method").value_or("GET");
  request.path = json::text_member(args, "path").value_or("");
  // An omitted body arrives as the null default that validation fills in, and http() attaches no
  // body for a null value.
  if (const auto* body = json::member(args, "body")) request.body = *body;
  auto call = http(std::move(request), std::move(engines.cloud), engines.rt);
  co_return co_await std::move(call);
}

// The names between "{" and the first "}" after it, left to right; a "{" without a
// closing "}" ends the scan.
std::vector<std::string> placeholders(std::string_view path) {
  // "shops/{id}/orders/{oid}" gives "id", then "oid". A repeated name is listed again.
  std::vector<std::string> names;
  std::size_t at = 0;
  while (true) {
    const auto open = path.find('{', at);
    if (open == std::string_view::npos) break;
    const auto close = path.find('}', open + 1);
    if (close == std::string_view::npos) break;
    names.emplace_back(path.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return names;
}

}  // namespace

Settings Settings::of(const cloud_client::Settings& cloud) {
  Settings settings;
  settings.cloud = cloud.production;
  // Listing this base as configured lets http() send credentials to it even when it equals
  // default_core_base, which is otherwise refused unless the config file or environment names it.
  settings.configured_bases = {cloud.production.base()};
  return settings;
}

// Bases are compared as plain strings, so both sides of a comparison must go through this first.
std::string normalize_base(std::string_view base) { return cloud_client::api_root_of(base); }

std::string fill_path(std::string_view path, const json::Json& args) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const auto open = path.find('{', at);
    // Without a "{", close becomes npos too, so the one test below covers both a finished path and
    // an unclosed "{".
    const auto close = open == std::string_view::npos ? open : path.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(path.substr(at));
      return out;
    }
    out.append(path.substr(at, open - at));
    const std::string name(path.substr(open + 1, close - open - 1));
    // Validation guarantees a string for every placeholder argument.
    out += cloud_client::encode_segment(json::text_member(args, name).value_or(""));
    at = close + 1;
  }
}

std::vector<CommandSpec> base_specs() {
  std::vector<CommandSpec> out;
  out.push_back(CommandSpec{"api.request", Namespace::api, "通用透传任意 vorlix-core HTTP endpoint(相对 /api/v1)",
                            {required_arg("method", ArgType::string, "GET/POST/PUT/DELETE/PATCH"),
                             required_arg("path", ArgType::string, "相对 /api/v1 的路径,如 shops"),
                             optional_arg("body", ArgType::object, nullptr, "JSON body(可选)")},
                            {"vorlix seller api GET shops"}, FnHandler{api_request}});
  return out;
}

std::vector<CommandSpec> catalog_specs(std::string_view catalog_json) {
  std::vector<CommandSpec> out;
  // A catalogue that does not parse, or has no "commands" array, gives an empty list and no error.
  // A repeated key is accepted and its last value used.
  auto parsed = json::parse(catalog_json, {.duplicates = json::Duplicates::last_wins});
  if (!parsed || !parsed->is_object()) return out;
  const auto* commands = json::member(*parsed, "commands");
  if (commands == nullptr || !commands->is_array()) return out;
  for (const auto& entry : *commands) {
    if (!entry.is_object()) continue;
    auto name = json::text_member(entry, "name");
    if (!name) continue;
    std::string path = json::text_member(entry, "path").value_or("");
    std::vector<ArgSpec> args;
    // The names are separate strings, so moving them leaves path whole for the HttpHandler below.
    for (auto& placeholder : placeholders(path)) {
      args.push_back(required_arg(std::move(placeholder), ArgType::string, "路径参数"));
    }
    args.push_back(optional_arg("body", ArgType::object, nullptr, "JSON body(可选)"));
    auto summary = json::text_member(entry, "summary").value_or("");
    out.push_back(CommandSpec{std::move(*name), Namespace::api, std::move(summary), std::move(args), {},
                              HttpHandler{json::text_member(entry, "method").value_or("GET"), std::move(path)}});
  }
  return out;
}

}  // namespace vorlix::command_registry::api_http
