#pragma once
// The blocking and the asynchronous form of a call, so one table runs against both.

#include <string_view>

#include "vorlix/cloud_client/async.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/testsupport/block_on.h"

namespace vorlix::cloud_client {

enum class Form { blocking, async };
inline constexpr Form kForms[] = {Form::blocking, Form::async};

inline std::string_view form_name(Form form) { return form == Form::blocking ? "blocking" : "async"; }

inline CloudResult<Reply> call_in(Form form, const Endpoint& endpoint, const Call& call) {
  if (form == Form::blocking) return send(endpoint, call);
  return testsupport::block_on(async_send(endpoint, call));
}

}  // namespace vorlix::cloud_client
