#include "cli_install_step.h"

#include <boost/asio/post.hpp>

#include "vorlix/cli_install/cli_install.h"

namespace vorlix::desktop {

std::optional<std::filesystem::path> cli_development_dir() {
#ifdef VORLIX_DEVELOPMENT_BUILD
  return std::filesystem::path(VORLIX_DEVELOPMENT_DIR);
#else
  return std::nullopt;
#endif
}

void start_cli_install(shell::App& app, const runtime::RunTime& rt) {
  boost::asio::post(rt.blocking, [resources = app.resource_dir()] {
    (void)cli_install::install_vorlix_cli(resources, cli_development_dir());
    // The installed program finds the Playwright tool the desktop program carries.
    if (resources) (void)cli_install::link_bundled_tool(*resources);
  });
}

}  // namespace vorlix::desktop
