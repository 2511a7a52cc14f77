// Serves the packed front end exactly as the program does (production policy, hashes,
// nonces, the API base filled in) beside a FrontCloud, for the page tests in Node.
// Prints one JSON line {"pages": ..., "api": ..., "origin": ...}, then serves until its
// standard input closes; "down" and "up" lines stop and restart the cloud.

#include <iostream>
#include <string>

#include "page_policy.h"
#include "vorlix/embedded_assets/serve.h"
#include "vorlix/json/json.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/front_cloud.h"

const vorlix::embedded_assets::AssetTable& frontend_assets();

int main() {
  using namespace vorlix;
  testsupport::FrontCloud cloud;
  testsupport::FakeCloud pages;
  const std::string api = cloud.api();
  auto serve = [api, csp = desktop::production_csp(desktop::web_origin(api))](const testsupport::Recorded& request) {
    auto served = embedded_assets::serve(frontend_assets(), request.path, csp);
    if (!served) return testsupport::Reply{404, served.error().message, {{"content-type", "text/plain"}}};
    testsupport::Reply reply{200, served->csp ? desktop::with_api_base(std::move(served->body), api) : std::move(served->body),
                             {{"content-type", served->mime_type}}};
    if (served->csp) reply.headers.emplace_back("content-security-policy", *served->csp);
    return reply;
  };
  pages.on_prefix("GET", "/", serve);
  std::cout << json::Json{{"pages", pages.base()}, {"api", api}, {"origin", cloud.origin()}}.dump() << std::endl;
  // "down" and "up" on standard input stop the cloud (connections refused, open ones
  // closed) and start it again on the same address; each is answered by a line once done.
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "down") {
      cloud.http().pause();
      std::cout << "down ok" << std::endl;
    } else if (line == "up") {
      cloud.http().resume();
      std::cout << "up ok" << std::endl;
    }
  }
  return 0;
}
