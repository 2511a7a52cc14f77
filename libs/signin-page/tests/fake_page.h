#pragma once
// A scripted DevTools page target on 127.0.0.1: a WebSocket server that answers each
// request from a handler and records it. It runs on its own thread and stops in the
// destructor.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorlix/json/json.h"

namespace vorlix::signin_page::testing {

struct Request {
  std::string method;
  json::Json params;
};

class FakePage {
 public:
  // Returns the reply without its id: {"result": ...} or {"error": ...}.
  using Handler = std::function<json::Json(const Request&)>;

  explicit FakePage(Handler handler);
  ~FakePage();
  FakePage(const FakePage&) = delete;
  FakePage& operator=(const FakePage&) = delete;

  // ws://127.0.0.1:<port>/devtools/page/FAKE
  std::string ws_url() const;
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::signin_page::testing
