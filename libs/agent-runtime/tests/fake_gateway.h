/*
 * Drives a fake WebSocket peer with two handlers set up in the constructor, one for the opening
 * and one for each message. Mode, token and the count of accepted connects live in shared objects
 * that the message handler co-owns, so a test can switch the mode on a running gateway and read
 * the count from outside.
 */
#pragma once
// A scripted gateway for the health handshake: on each WebSocket it sends the
// challenge, then answers a connect request by the token it carries.

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vorlix/testsupport/fake_devtools.h"

namespace vorlix::agent_runtime::testing {

struct FakeGateway {
  enum class Mode { normal, silent, not_json, refuse_all };
  explicit FakeGateway(std::string token) : token_(std::make_shared<std::string>(std::move(token))) {
    peer.on_open({testsupport::Send::json({{"type", "event"},
                                          {"event", "connect.challenge"},
                                          {"payload", {{"nonce", "n-1"}, {"ts", 1}}}})});
    // Captures the shared pointers and not `this`, so the handler stays valid on its own; the
    // atomics allow it to run on another thread than the test.
    peer.on_message([token = token_, mode = mode_, accepted = accepted_](const std::string&,
                                                                        const nlohmann::ordered_json& req)
                        -> std::vector<testsupport::Send> {
      // The challenge is still sent in this mode; only the answer never comes.
      if (*mode == Mode::silent) return {};
      if (*mode == Mode::not_json) return {testsupport::Send::text("<html>control panel</html>")};
      if (!req.is_object() || req.value("method", "") != "connect") return {};
      const auto id = req.value("id", "");
      std::string given;
      // A request without params or auth leaves `given` empty and is judged like one with a wrong
      // token.
      if (auto p = req.find("params"); p != req.end() && p->contains("auth")) given = (*p)["auth"].value("token", "");
      if (*mode == Mode::refuse_all || given != *token) {
        return {testsupport::Send::json({{"type", "res"},
                                         {"id", id},
                                         {"ok", false},
                                         {"error", {{"code", "INVALID_REQUEST"}, {"message", "unauthorized"}}}}),
                testsupport::Send::close()};
      }
      ++*accepted;
      // An unrelated event goes first, so a client must skip it and find its answer by the id.
      return {testsupport::Send::json({{"type", "event"}, {"event", "tick"}}),
              testsupport::Send::json(
                  {{"type", "res"}, {"id", id}, {"ok", true}, {"payload", {{"type", "hello-ok"}, {"protocol", 3}}}})};
    });
  }

  void set_mode(Mode m) { *mode_ = m; }
  int accepted() const { return *accepted_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(peer.port()); }

  testsupport::FakeDevtools peer;

 private:
  std::shared_ptr<std::string> token_;
  std::shared_ptr<std::atomic<Mode>> mode_ = std::make_shared<std::atomic<Mode>>(Mode::normal);
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vorlix::agent_runtime::testing
