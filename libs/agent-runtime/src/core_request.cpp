/*
 * Builds GET calls below openclaw/ with the bearer token, limits and organisation filled in;
 * sending them is left to the caller.
 */
#include "core_request.h"

#include "vorlix/text/white_space.h"

namespace vorlix::agent_runtime::detail {

bool blank(std::string_view text) { return text::trim(text).empty(); }

void add_enterprise(cloud_client::Call& call, const std::optional<std::string>& enterprise_id) {
  // A missing or blank id adds neither, so query and header are present or absent together.
  if (!enterprise_id || blank(*enterprise_id)) return;
  call.query.emplace_back("enterpriseId", *enterprise_id);
  call.headers.emplace_back("X-Enterprise-Id", *enterprise_id);
}

cloud_client::Call core_get(std::initializer_list<std::string_view> below_openclaw, const std::string& jwt,
                            const std::optional<std::string>& enterprise_id, std::chrono::milliseconds limit,
                            std::size_t max_body) {
  cloud_client::Call call;
  // Segments {"a", "b"} give the path openclaw/a/b.
  call.path = {"openclaw"};
  for (auto segment : below_openclaw) call.path.emplace_back(segment);
  call.bearer = jwt;
  call.limit = limit;
  call.max_body = max_body;
  add_enterprise(call, enterprise_id);
  return call;
}

}  // namespace vorlix::agent_runtime::detail
