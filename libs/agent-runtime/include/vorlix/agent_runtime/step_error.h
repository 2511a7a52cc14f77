#pragma once
// The error of the install, skill and provisioning steps: a kind to decide on, and a
// chain of texts from the outermost context to the cause. Logs show the outermost
// text; the front end gets the whole chain joined by ": ".
//
//   return step_fail(StepErrc::network, client_text).context("manifest GET failed");

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vorlix::agent_runtime {

enum class StepErrc {
  io,            // a file or directory operation failed
  network,       // no reply: connection, time limit, a reply that broke off
  status,        // a reply outside 2xx
  bad_reply,     // a reply that cannot be read as what was asked for
  refused,       // a value that may not be used (unsafe name, missing checksum, plain HTTP)
  mismatch,      // the content is not what its checksum says
  too_large,     // more bytes than allowed
  archive,       // an archive that cannot be unpacked
  dev_checkout,  // the developer checkout named by the environment is not usable
  config,        // the gateway's configuration cannot be built from what was given
  migration,     // older history could not be converted safely (changed backup, no script, unclean report)
  identity,         // the signed-in user is no longer the one the start is for
  missing_program,  // `node` or `openclaw.mjs` (or a new enough system Node) is not there
  start,            // the gateway process could not be started, or ended at once
  readiness,        // the started gateway did not answer with its token in time
  ended,            // the started gateway ended before it answered
  repair,           // the runtime's own repair of its state did not finish cleanly
};

struct StepError {
  StepErrc kind = StepErrc::io;
  std::vector<std::string> chain;  // outermost first, the cause last

  const std::string& outermost() const { return chain.front(); }
  // Every text, outermost first, joined by ": ".
  std::string full() const;

  // The same error under one more context text.
  StepError context(std::string text) && {
    chain.insert(chain.begin(), std::move(text));
    return std::move(*this);
  }
};

template <class T>
using StepResult = std::expected<T, StepError>;
using StepStatus = std::expected<void, StepError>;

inline StepError step_error(StepErrc kind, std::string text) { return StepError{kind, {std::move(text)}}; }
inline std::unexpected<StepError> step_fail(StepErrc kind, std::string text) {
  return std::unexpected(step_error(kind, std::move(text)));
}

}  // namespace vorlix::agent_runtime
