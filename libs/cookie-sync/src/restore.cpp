// Reading, replacing and confirming a browser's cookie jar over DevTools.

#include "vorlix/cookie_sync/restore.h"

#include <openssl/evp.h>

#include "vorlix/cookie_sync/delta.h"
#include "vorlix/runtime/timeout.h"


namespace vorlix::cookie_sync {

namespace asio = boost::asio;
using Jar = std::pair<std::vector<CookieRecord>, std::size_t>;

namespace {

constexpr auto kReadLimit = std::chrono::seconds(10);
constexpr char kSnapshotInvalid[] = "完整 Cookie 快照格式无效";
constexpr char kPartitionedSnapshot[] =
    "当前客户端不能完整处理分区 Cookie，已保留本地会话并停止替换与上传，请升级客户端";

constexpr std::string_view kResultMember = ",\"result\":";

std::optional<JarDigest> digest_of(std::string_view bytes) {
  JarDigest out;
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size()) {
    return std::nullopt;
  }
  return out;
}

// The idle digest of a reply: the SHA-256 of its text from its first ",\"result\":" on.
// The id before it is left out: over a kept connection it grows from read to read, and
// the same jar must give the same digest. The bytes are hashed as they arrive (`feed`),
// while they are still in the cache; `of` gives the digest of the whole text, from what
// was fed when that was this very text, else hashed anew.
class ReplyDigest {
 public:
  ReplyDigest() : ctx_(EVP_MD_CTX_new()) {}
  ~ReplyDigest() { EVP_MD_CTX_free(ctx_); }
  ReplyDigest(const ReplyDigest&) = delete;
  ReplyDigest& operator=(const ReplyDigest&) = delete;

  void feed(std::string_view bytes, bool first) {
    if (first) {
      head_.clear();
      seen_ = 0;
      state_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1 ? State::head : State::off;
    }
    seen_ += bytes.size();
    switch (state_) {
      case State::head: {
        // The member comes within the reply's first bytes, after the id.
        const std::size_t take = std::min(bytes.size(), kHead - head_.size());
        head_.append(bytes.substr(0, take));
        if (const auto at = head_.find(kResultMember); at != std::string::npos) {
          state_ = update(std::string_view(head_).substr(at)) && update(bytes.substr(take)) ? State::body : State::off;
        } else if (head_.size() == kHead) {
          state_ = State::off;
        }
        break;
      }
      case State::body:
        if (!update(bytes)) state_ = State::off;
        break;
      case State::off:
        break;
    }
  }

  std::optional<JarDigest> of(std::string_view whole) {
    if (state_ == State::body && seen_ == whole.size() && whole.starts_with(head_)) {
      state_ = State::off;
      JarDigest out;
      unsigned int size = 0;
      if (EVP_DigestFinal_ex(ctx_, out.data(), &size) == 1 && size == out.size()) return out;
      return std::nullopt;
    }
    state_ = State::off;
    if (const auto at = whole.find(kResultMember); at != std::string_view::npos) whole.remove_prefix(at);
    return digest_of(whole);
  }

 private:
  static constexpr std::size_t kHead = 64;
  enum class State { off, head, body };
  bool update(std::string_view bytes) {
    return bytes.empty() || EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
  }
  EVP_MD_CTX* ctx_;
  State state_ = State::off;
  std::string head_;  // the reply's first bytes, up to kHead
  std::size_t seen_ = 0;
};

std::unexpected<ReadFailure> read_failed(std::string message) {
  return std::unexpected(ReadFailure{std::move(message), false});
}

// The browser check's refusal keeps whether it found another browser than the bound one.
std::unexpected<ReadFailure> refused(const cdp::CdpError& error) {
  return std::unexpected(ReadFailure{error.message(), cdp::names_another_browser(error.kind)});
}

// With `digested`, the reply's bytes are hashed before anything reads them, and a reply
// equal to `last` is not read at all.
// With `link`, the check and the read go over the connections it keeps.
asio::awaitable<std::expected<JarRead, ReadFailure>> read_jar(SyncEnv env, cdp::BrowserInstance instance, bool digested,
                                          std::optional<JarDigest> last, std::shared_ptr<cdp::BrowserLink> link) {
  if (link) {
    if (auto same = co_await link->verify(env.rt.blocking, instance, env.http); !same) {
      co_return refused(same.error());
    }
  } else if (auto same = co_await instance.verify(env.rt.blocking, env.http); !same) {
    co_return refused(same.error());
  }
  JarRead out;
  std::function<bool(std::string_view)> seen;
  cdp::Watch arriving;
  if (digested) {
    // Shared with the watch, which the connection holds while the reply comes in.
    auto digest = std::make_shared<ReplyDigest>();
    arriving = [digest](std::string_view bytes, bool first) { digest->feed(bytes, first); };
    seen = [&out, &last, digest](std::string_view text) {
      out.digest = digest->of(text);
      return out.digest && last && *out.digest == *last;
    };
  }
  cdp::CdpResult<std::optional<json::Json>> reply;
  if (link) {
    reply = co_await link->call(env.rt.blocking, instance, "Storage.getCookies", json::Json::object(), seen, arriving);
  } else {
    auto session = co_await cdp::cdp_connect(env.rt.blocking, instance.ws_endpoint());
    if (!session) co_return read_failed(session.error().message());
    reply = co_await cdp::send_recv_unless_known(*session, "Storage.getCookies", json::Json::object(), seen, arriving);
    co_await cdp::close(std::move(*session));
  }
  if (!reply) co_return read_failed(reply.error().message());
  if (!*reply) co_return out;  // the very reply `last` names
  const json::Json& result = **reply;
  auto cookies = result.is_object() ? result.find("cookies") : result.end();
  if (!result.is_object() || cookies == result.end() || !cookies->is_array()) co_return read_failed("浏览器未返回Cookie列表");
  auto jar = parse_cookies(*cookies);
  if (!jar) co_return read_failed(jar.error().message);
  out.jar = std::move(*jar);
  co_return out;
}

// Set and non-null, and either true or anything other than a boolean.
bool marks(const json::Json& element, std::string_view name, bool boolean_counts_when_true) {
  auto it = element.find(name);
  if (it == element.end() || it->is_null()) return false;
  if (!boolean_counts_when_true) return true;
  return !it->is_boolean() || it->get<bool>();
}

}  // namespace

asio::awaitable<Result<Jar>> read_instance_cookies(SyncEnv env, cdp::BrowserInstance instance) {
  auto read = co_await runtime::with_timeout(read_jar(env, std::move(instance), false, std::nullopt, nullptr), kReadLimit);
  if (!read) co_return vorlix::fail("读取浏览器会话超时");
  if (!*read) co_return vorlix::fail(std::move(read->error().message));
  co_return std::move(*(*read)->jar);
}

asio::awaitable<std::expected<JarRead, ReadFailure>> read_instance_cookies_since(SyncEnv env, cdp::BrowserInstance instance,
                                                             std::optional<JarDigest> last,
                                                             std::shared_ptr<cdp::BrowserLink> link) {
  auto read = co_await runtime::with_timeout(read_jar(env, std::move(instance), true, last, std::move(link)), kReadLimit);
  if (!read) co_return read_failed("读取浏览器会话超时");
  co_return std::move(*read);
}

asio::awaitable<Result<bool>> local_matches_cloud(SyncEnv env, cdp::BrowserInstance instance,
                                                  std::vector<CookieRecord> expected) {
  auto jar = co_await read_instance_cookies(env, std::move(instance));
  if (!jar) co_return vorlix::fail(jar.error().message);
  if (jar->second != 0) co_return false;
  co_return restored_matches(restorable_cookies(expected, env.clock->now_ms()), jar->first);
}

asio::awaitable<Status> replace_cookie_jar(SyncEnv env, cdp::BrowserInstance instance,
                                           std::vector<CookieRecord> cookies) {
  auto page = co_await instance.page_ws(env.rt.blocking);
  if (!page) co_return vorlix::fail(page.error().message());
  auto session = co_await cdp::cdp_connect(env.rt.blocking, *page);
  if (!session) co_return vorlix::fail(session.error().message());
  if (auto cleared = co_await cdp::send_recv(*session, "Network.clearBrowserCookies", json::Json::object());
      !cleared) {
    co_return vorlix::fail(cleared.error().message());
  }
  auto executor = std::make_shared<CdpSessionExecutor>(std::move(*session));
  CookieEngine engine(executor);
  if (auto injected = co_await engine.inject(std::move(cookies)); !injected) co_return vorlix::fail("Cookie 替换失败");
  co_return Status{};
}

asio::awaitable<Status> SnapshotRestore::rollback(SyncEnv env, cdp::BrowserInstance instance) const {
  if (!previous) co_return Status{};
  if (auto written = co_await replace_cookie_jar(env, instance, *previous); !written) co_return written;
  auto same = co_await local_matches_cloud(env, instance, *previous);
  if (!same) co_return vorlix::fail(same.error().message);
  if (!*same) co_return vorlix::fail("本地会话回滚校验失败");
  co_return Status{};
}

Result<std::vector<CookieRecord>> decode_snapshot_cookies(const json::Json& value) {
  if (!value.is_array()) return vorlix::fail(kSnapshotInvalid);
  for (const auto& element : value) {
    if (!element.is_object()) continue;
    if (marks(element, "partitionKey", false) || marks(element, "partition_key", false) ||
        marks(element, "partitionKeyOpaque", true) || marks(element, "partition_key_opaque", true) ||
        marks(element, "partitioned", true)) {
      return vorlix::fail(kPartitionedSnapshot);
    }
  }
  auto records = records_from_value(value);
  if (!records) return vorlix::fail(kSnapshotInvalid);
  // Two cookies of one identity cannot both be in a jar; such a snapshot could never be
  // confirmed whole, so it is refused before anything is written.
  if (!indexed(*records)) return vorlix::fail(kSnapshotInvalid);
  return std::move(*records);
}

// --- CdpSessionExecutor ---

struct CdpSessionExecutor::Shared {
  explicit Shared(cdp::CdpSession s) : session(std::move(s)) {}
  runtime::AsyncMutex mutex;
  cdp::CdpSession session;
};

CdpSessionExecutor::CdpSessionExecutor(cdp::CdpSession session)
    : shared_(std::make_shared<Shared>(std::move(session))) {}

asio::awaitable<CookieResult<json::Json>> CdpSessionExecutor::execute(std::string method, json::Json params) {
  auto shared = shared_;
  auto guard = co_await shared->mutex.lock();
  auto reply = co_await cdp::send_recv(shared->session, method, std::move(params));
  if (!reply) {
    co_return std::unexpected(
        CookieSyncError{CookieSyncError::Kind::CdpExecute, method, reply.error().message(), 0});
  }
  co_return std::move(*reply);
}

}  // namespace vorlix::cookie_sync
