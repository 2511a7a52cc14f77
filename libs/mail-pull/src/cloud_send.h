#pragma once
// One JSON exchange with the cloud for the mail pull.

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/json/json.h"
#include "vorlix/mail_pull/cloud.h"

namespace vorlix::mail_pull::detail {

struct CloudReply {
  int status = 0;
  std::string body;  // read only for statuses outside 2xx and for the lease replies
};

// The reply whatever its status, or the transport's text when none came within `limit`.
boost::asio::awaitable<std::expected<CloudReply, std::string>> cloud_send(const CloudAccess& access, std::string method,
                                                                          std::string url, json::Json body,
                                                                          std::chrono::milliseconds limit);

}  // namespace vorlix::mail_pull::detail
