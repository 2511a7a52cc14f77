/*
 * Strips schemes and path by shortening a view; with no '/' left, find's npos keeps the whole
 * rest.
 */
#include "vorlix/login_assistant/host_port.h"

namespace vorlix::login_assistant {

std::string host_port(std::string_view address) {
  for (std::string_view scheme : {"ws://", "wss://", "http://", "https://"}) {
    while (address.starts_with(scheme)) address.remove_prefix(scheme.size());
  }
  return std::string(address.substr(0, address.find('/')));
}

}  // namespace vorlix::login_assistant
