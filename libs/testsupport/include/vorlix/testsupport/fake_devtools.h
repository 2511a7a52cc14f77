#pragma once
// A scripted DevTools peer on 127.0.0.1 for what a real browser will not do: its HTTP
// side answers /json and /json/version from a script, its WebSocket side (any path)
// answers each text message with the sends a script gives back. Runs on its own
// thread; stops in the destructor, closing whatever is still open.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlix::testsupport {

// One thing the peer does on a WebSocket.
struct Send {
  enum class Kind {
    text,        // a text frame with `payload`
    binary,      // a binary frame with `payload`
    ping,        // a ping frame
    fragmented,  // `payload` as one text message in frames of `fragment` bytes
    close,       // the closing handshake (close frame first)
    drop,        // the TCP connection closed, no close frame
  };
  Kind kind = Kind::text;
  std::string payload;
  std::size_t fragment = 0;

  static Send text(std::string payload) { return {Kind::text, std::move(payload)}; }
  static Send json(const nlohmann::ordered_json& value) { return {Kind::text, value.dump()}; }
  static Send binary(std::string payload) { return {Kind::binary, std::move(payload)}; }
  static Send ping() { return {Kind::ping, {}}; }
  static Send fragmented(std::string payload, std::size_t fragment) {
    return {Kind::fragmented, std::move(payload), fragment};
  }
  static Send close() { return {Kind::close, {}}; }
  static Send drop() { return {Kind::drop, {}}; }
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  bool hang = false;  // never answer (until the peer stops)
  // A body larger than a test wants to hold: `body` is sent `repeat` times after a head
  // announcing `announced_length` bytes (none: chunked, without a length), then the
  // connection stays open and silent (until the peer stops). 0: an ordinary answer.
  std::size_t repeat = 0;
  std::optional<std::uint64_t> announced_length;
};

class FakeDevtools {
 public:
  // Called with each text message as received (`parsed` is null when it is not JSON).
  using Script = std::function<std::vector<Send>(const std::string& text, const nlohmann::ordered_json& parsed)>;

  // Listens on `port` (0: a free one); throws when the port cannot be bound.
  explicit FakeDevtools(int port = 0);
  ~FakeDevtools();
  FakeDevtools(const FakeDevtools&) = delete;
  FakeDevtools& operator=(const FakeDevtools&) = delete;

  int port() const;
  std::string address() const;                    // "127.0.0.1:<port>"
  std::string base() const;                       // "http://127.0.0.1:<port>"
  std::string ws(const std::string& path) const;  // "ws://127.0.0.1:<port>" + path

  // GET <path> (query ignored) answers this; unscripted paths answer 404.
  void on_http(std::string path, HttpAnswer answer);
  // Replies to every text message; unscripted messages get no reply.
  void on_message(Script script);
  // Sent on every new WebSocket right after its handshake.
  void on_open(std::vector<Send> sends);
  // Accepts connections but never answers the WebSocket upgrade.
  void stall_handshake(bool on = true);
  // After the handshake, reads nothing more (so a large write from the client blocks).
  void stop_reading(bool on = true);

  std::vector<std::string> received() const;         // text messages, in order
  std::vector<std::string> http_targets() const;     // request targets of plain HTTP requests, in order
  std::vector<std::string> upgrade_targets() const;  // request targets of WebSocket upgrades
  bool saw_close_frame() const;                      // a client sent a close frame

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::testsupport
