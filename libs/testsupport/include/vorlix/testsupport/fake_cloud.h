#pragma once
// A scripted HTTP server on 127.0.0.1 standing in for the cloud API in tests.
// Each route (method + path, query ignored) answers from a script; every request is
// recorded. It runs on its own thread and stops in the destructor.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::testsupport {

// A response body that stays open and carries what is pushed into it, as server-sent
// events do. Thread-safe; the server writes each pushed piece as one chunk.
class PushStream {
 public:
  PushStream();
  ~PushStream();
  void push(std::string data);
  void close();
  bool closed() const;

  struct State;
  std::shared_ptr<State> state;
};

struct Recorded {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // without query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::chrono::steady_clock::time_point at{};  // when the request was read whole
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // content-type defaults to application/json
  std::chrono::milliseconds delay{0};  // wait before answering
  // Answered only once the flag is set (the test lets the reply go); other requests are
  // served meanwhile.
  std::shared_ptr<std::atomic<bool>> held_until;
  bool hang = false;                   // never answer (until the client leaves or the server stops)
  bool drop = false;                   // close the connection without answering
  // Announce the whole body but send only its first `cut_after` bytes, then close the
  // connection; with `stall_after_cut` keep it open and silent instead (until the server stops).
  std::optional<std::size_t> cut_after;
  bool stall_after_cut = false;
  // Sent piece by piece with `piece_gap` between them (the body above is then unused);
  // without `announce_length` the pieces go out as chunks of a chunked body.
  std::vector<std::string> pieces;
  std::chrono::milliseconds piece_gap{0};
  bool announce_length = true;
  // Sent chunked, piece by piece as they are pushed, until the stream is closed or the
  // client goes (the body above is then unused).
  std::shared_ptr<PushStream> stream;
  // The pieces are sent again and again, as chunks, until the client goes away.
  bool endless = false;

  static Reply json(int status, std::string body) { return Reply{status, std::move(body)}; }
  // A file download honouring "Range: bytes=N-": 206 with the bytes from N and a
  // Content-Range, 416 when N is at or past the end, else 200 with the whole body.
  static Reply ranged(const Recorded& request, std::string_view body);
};

struct FakeCloudOptions {
  // Serve HTTPS with a throwaway self-signed certificate for 127.0.0.1 and localhost,
  // made when the server starts; clients trust it through ca_file().
  bool tls = false;
  // Answer browsers from other origins: every reply allows the request's Origin with
  // credentials, and preflight requests (OPTIONS) are answered 204 without a route.
  bool cors = false;
  // Listen on every address of the machine (0.0.0.0), not only on 127.0.0.1, so that the
  // machine's own network addresses reach it too; base() still names 127.0.0.1.
  bool every_address = false;
};

// One WebSocket connection accepted by the server. send() and close() are thread-safe.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void send(std::string text) = 0;
  virtual void close() = 0;
};

struct WsHandlers {
  std::function<void(const std::shared_ptr<WsPeer>&, const Recorded&)> on_open;
  std::function<void(const std::shared_ptr<WsPeer>&, const std::string&)> on_message;
  std::function<void(const std::shared_ptr<WsPeer>&)> on_close;
};

class FakeCloud {
 public:
  using Handler = std::function<Reply(const Recorded&)>;

  FakeCloud();   // listens on 127.0.0.1 with a free port
  explicit FakeCloud(FakeCloudOptions options);
  ~FakeCloud();  // stops, closing open connections
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const;
  std::string base() const;  // "http://127.0.0.1:<port>" ("https://" with TLS)
  // With TLS: the PEM file of the server's certificate, to trust as a CA.
  std::string ca_file() const;
  // The most requests that were being answered at the same moment (read, not yet written).
  std::size_t peak_in_flight() const;
  // The requests being answered now; a hanging one counts until its client leaves.
  std::size_t in_flight() const;

  // Every request for method+path answers with this reply (replaces an earlier script).
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  // Answers these replies in turn; the last one repeats.
  void on_sequence(std::string method, std::string path, std::vector<Reply> replies);
  // Every request for method + a path beginning with `prefix` that has no route of its own.
  void on_prefix(std::string method, std::string prefix, Handler handler);
  // Unscripted routes answer 404 with {"error":"not scripted"}.
  // WebSocket upgrades of `path` (query ignored; over TLS too). Handlers run on the
  // server's thread.
  void on_websocket(std::string path, WsHandlers handlers);

  // Stands for the cloud going away and coming back on the same address: pause() stops
  // accepting (connections are refused) and closes what is open, each request on a kept
  // connection, event stream and WebSocket; resume() listens again on the same port.
  // Both return once done.
  void pause();
  void resume();
  bool paused() const;

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::testsupport
