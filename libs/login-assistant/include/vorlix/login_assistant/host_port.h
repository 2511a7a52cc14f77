#pragma once
// "host:port" of a DevTools address such as "ws://127.0.0.1:9222/devtools/browser/x".

#include <string>
#include <string_view>

namespace vorlix::login_assistant {

// Drops leading "ws://", then "wss://", "http://", "https://" (each as often as it
// leads), and cuts the rest at its first '/'. An address without either comes back as given.
std::string host_port(std::string_view address);

}  // namespace vorlix::login_assistant
