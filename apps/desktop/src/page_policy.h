#pragma once
// What the app's own pages are served with: the content-security policies and the cloud
// API base filled into the boot page. Apart from the rest of the program, so that a tool
// serving the packed front end as the program does needs only this and the asset table.

#include <string>
#include <string_view>

namespace vorlix::desktop {

// Deployment hosts named in the security policies.
inline constexpr char kCloudApiHost[] = "api.vorlix.com";
inline constexpr char kSignInHost[] = "auth.vorlix.com";
inline constexpr char kPackageCdnHost[] = "cdn.jsdelivr.net";
inline constexpr char kStaticCdnHost[] = "static.vorlix.com";
inline constexpr char kWebServicesHost[] = "m.media-amazon.com";
inline constexpr char kDevelopmentHost[] = "dev.vorlix.com";

// The policy of the released program and of development runs. Images load from the
// deployment's image hosts and from the cloud the app speaks to (account avatars lie
// there): `cloud_origin` names that cloud, the deployment's cloud API when empty.
std::string production_csp(std::string_view cloud_origin = {});
std::string development_csp(std::string_view cloud_origin = {});
// The policy in force for this build.
std::string active_csp(std::string_view cloud_origin = {});

// The origin ("https://host" or "http://host:port") of an http or https address, as a
// policy names it; empty for anything else.
std::string web_origin(std::string_view address);

// The boot page names the cloud API base the program itself uses (the production
// endpoint of its cloud settings), so the page and the native core reach the same cloud. Fills the page's
// "vorlix-api-base" meta element; other text is left as it is.
std::string with_api_base(std::string page, std::string_view api_base);

}  // namespace vorlix::desktop
