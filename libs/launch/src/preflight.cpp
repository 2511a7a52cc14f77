#include "vorlix/launch/preflight.h"

#include "preflight_internal.h"

#include <optional>
#include <utility>

#include "vorlix/jwt/claims.h"
#include "vorlix/login_work/assist_token.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/session/store.h"

namespace vorlix::launch {
namespace {

namespace asio = boost::asio;
using json::Json;

bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Unicode White_Space, as a blank-text check must see it (a name of only U+3000 is blank).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > text.size()) return false;
    char32_t c = lead;
    if (length > 1) {
      c = lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += length;
  }
  return true;
}

bool has_non_blank_string(const Json* list) {
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& element : *list) {
    if (element.is_string() && !blank(element.get_ref<const std::string&>())) return true;
  }
  return false;
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

ReadinessCache::Instant now_of(const PreflightSettings& settings) {
  return settings.now ? settings.now() : std::chrono::steady_clock::now();
}

}  // namespace

PreflightStatus validate_target(std::string_view base, std::string_view shop_id, std::string_view profile_id,
                                std::string_view production_base) {
  if (!valid_id(shop_id) || !valid_id(profile_id)) return std::unexpected(preflight_failure::environment_mismatch());
  const auto trimmed = detail::without_trailing_slashes(base);
  if (trimmed.empty() || trimmed != production_base) return std::unexpected(preflight_failure::base_invalid());
  return {};
}

PreflightResult<std::string> current_token(std::string_view token, bool had_session) {
  auto chosen = login_work::assist_token(token, had_session, session::store::read());
  if (!chosen) return std::unexpected(preflight_failure::no_usable_token());
  return std::move(*chosen);
}

Result<Json> parse_login_package(std::string_view body) {
  return json::parse(body, {.duplicates = json::Duplicates::last_wins});
}

PreflightStatus validate_package(const Json& package) {
  const auto* username = member(package, "username");
  if (username == nullptr || !username->is_string() || blank(username->get_ref<const std::string&>())) {
    return std::unexpected(preflight_failure::username_missing());
  }
  const auto* password = member(package, "password");
  if (password == nullptr || !password->is_string() || password->get_ref<const std::string&>().empty()) {
    return std::unexpected(preflight_failure::password_missing());
  }
  const Json* dsl = member(package, "dsl");
  const Json* steps = dsl ? member(*dsl, "steps") : nullptr;
  const Json* selectors = dsl ? member(*dsl, "selectors") : nullptr;
  const bool complete = steps != nullptr && steps->is_array() && !steps->empty() && selectors != nullptr &&
                        has_non_blank_string(member(*selectors, "login.emailInput")) &&
                        has_non_blank_string(member(*selectors, "login.passwordInput"));
  if (!complete) return std::unexpected(preflight_failure::playbook_incomplete());
  return {};
}

asio::awaitable<PreflightStatus> ensure_login_ready(asio::any_io_executor blocking, std::string base,
                                                    std::string token, std::string shop_id, std::string profile_id,
                                                    PreflightSettings settings) {
  if (auto valid = validate_target(base, shop_id, profile_id, settings.production.base()); !valid) {
    co_return std::unexpected(valid.error());
  }
  auto resolve = [token]() -> PreflightResult<std::pair<bool, std::string>> {
    const bool had_session = session::store::read().has_value();
    auto chosen = current_token(token, had_session);
    if (!chosen) return std::unexpected(chosen.error());
    return std::pair{had_session, std::move(*chosen)};
  };
  auto resolved = co_await runtime::on_blocking(blocking, std::move(resolve));
  if (!resolved) co_return std::unexpected(resolved.error());
  const bool had_session = resolved->first;

  auto owner = jwt::owner_of(resolved->second);
  if (!owner) co_return std::unexpected(preflight_failure::owner_unknown());

  const ReadinessCache::Key key{std::move(*owner), shop_id, profile_id};
  if (settings.ready && settings.ready->fresh(key, now_of(settings))) co_return PreflightStatus{};

  auto package = co_await read_login_package(blocking, base, token, shop_id, settings.client, had_session, settings);
  if (!package) co_return std::unexpected(package.error());

  auto recheck = [token, had_session] { return current_token(token, had_session); };
  auto still = co_await runtime::on_blocking(blocking, std::move(recheck));
  if (!still) co_return std::unexpected(still.error());

  if (settings.ready) settings.ready->record(key, now_of(settings));
  co_return PreflightStatus{};
}


}  // namespace vorlix::launch
