// Reading, replacing and confirming a browser's cookie jar over DevTools.

#include "vorlix/cookie_sync/restore.h"

#include <algorithm>
#include <string_view>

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

// Where a reply's own text begins: its first ",\"result\":". The id before it grows
// from read to read over a kept connection, and the same jar must read as the same reply.
constexpr std::string_view kResultMember = ",\"result\":";

std::unexpected<ReadFailure> read_failed(std::string message) {
  return std::unexpected(ReadFailure{std::move(message), false});
}

// The browser check's refusal keeps whether it found another browser than the bound one.
std::unexpected<ReadFailure> refused(const cdp::CdpError& error) {
  return std::unexpected(ReadFailure{error.message(), cdp::names_another_browser(error.kind)});
}

// A reply compared with the last one while its bytes arrive, piece by piece as the
// socket has them, so that an unchanged reply is known as soon as its last byte is in,
// without another pass over it. The reply's own text begins at its first result member,
// which comes within its first few dozen bytes; a message whose member comes later, or
// that was not shown whole, is left to the comparison after the read.
class ArrivingComparison {
 public:
  explicit ArrivingComparison(JarReply last) : last_(std::move(last)) {}

  void watch(std::string_view bytes, bool first) {
    if (first) restart();
    shown_ += bytes.size();
    if (unmatched_) return;
    if (found_) {
      (void)matches(bytes);
      return;
    }
    const std::size_t taken = std::min(bytes.size(), kHeadCap - head_.size());
    head_.append(bytes.substr(0, taken));
    const auto at = head_.find(kResultMember);
    if (at == std::string::npos) {
      unmatched_ = head_.size() >= kHeadCap;
      return;
    }
    found_ = true;
    if (matches(std::string_view(head_).substr(at))) (void)matches(bytes.substr(taken));
  }

  // `text` is the message that was shown whole (its first bytes are those shown, and
  // only this request's reply begins with them), and from its result member on it equals
  // the last reply byte for byte.
  bool equal_whole(std::string_view text) const {
    return last_ && found_ && !unmatched_ && shown_ == text.size() && matched_ == last_->size() &&
           text.starts_with(head_);
  }

 private:
  static constexpr std::size_t kHeadCap = 64;

  void restart() {
    head_.clear();
    shown_ = matched_ = 0;
    found_ = unmatched_ = false;
  }

  bool matches(std::string_view bytes) {
    if (!last_ || matched_ + bytes.size() > last_->size() ||
        std::string_view(*last_).substr(matched_, bytes.size()) != bytes) {
      unmatched_ = true;
      return false;
    }
    matched_ += bytes.size();
    return true;
  }

  JarReply last_;
  std::string head_;         // the message's first bytes, up to its result member's end
  std::size_t shown_ = 0;    // the message's bytes shown so far
  std::size_t matched_ = 0;  // bytes of the last reply matched so far
  bool found_ = false;       // the result member is in the head
  bool unmatched_ = false;   // unequal, or not to be told while it arrives
};

// With `known_by_bytes`, the reply's text is kept, and a reply whose text equals `last`
// is not read at all: an exact comparison, so no crafted jar can pass for another.
// With `link`, the check and the read go over the connections it keeps.
asio::awaitable<std::expected<JarRead, ReadFailure>> read_jar(SyncEnv env, cdp::BrowserInstance instance,
                                                              bool known_by_bytes, JarReply last,
                                                              std::shared_ptr<cdp::BrowserLink> link) {
  if (link) {
    if (auto same = co_await link->verify(env.rt.blocking, instance, env.http); !same) {
      co_return refused(same.error());
    }
  } else if (auto same = co_await instance.verify(env.rt.blocking, env.http); !same) {
    co_return refused(same.error());
  }
  JarRead out;
  std::function<bool(std::string_view)> seen;
  cdp::Watch watch;
  if (known_by_bytes) {
    std::shared_ptr<ArrivingComparison> arriving;
    if (last) {
      arriving = std::make_shared<ArrivingComparison>(last);
      watch = [arriving](std::string_view bytes, bool first) { arriving->watch(bytes, first); };
    }
    seen = [&out, &last, arriving](std::string_view text) {
      if (arriving && arriving->equal_whole(text)) {
        out.reply = last;
        return true;
      }
      const auto at = text.find(kResultMember);
      if (at == std::string_view::npos) return false;
      text.remove_prefix(at);
      if (last && text == *last) {
        out.reply = last;
        return true;
      }
      out.reply = std::make_shared<const std::string>(text);
      return false;
    };
  }
  cdp::CdpResult<std::optional<json::Json>> reply;
  if (link) {
    reply = co_await link->call(env.rt.blocking, instance, "Storage.getCookies", json::Json::object(), seen, watch);
  } else {
    auto session = co_await cdp::cdp_connect(env.rt.blocking, instance.ws_endpoint());
    if (!session) co_return read_failed(session.error().message());
    reply = co_await cdp::send_recv_unless_known(*session, "Storage.getCookies", json::Json::object(), seen, watch);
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
  auto read = co_await runtime::with_timeout(read_jar(env, std::move(instance), false, nullptr, nullptr), kReadLimit);
  if (!read) co_return vorlix::fail("读取浏览器会话超时");
  if (!*read) co_return vorlix::fail(std::move(read->error().message));
  co_return std::move(*(*read)->jar);
}

asio::awaitable<std::expected<JarRead, ReadFailure>> read_instance_cookies_since(SyncEnv env, cdp::BrowserInstance instance,
                                                             JarReply last,
                                                             std::shared_ptr<cdp::BrowserLink> link) {
  auto read = co_await runtime::with_timeout(read_jar(env, std::move(instance), true, std::move(last), std::move(link)),
                                             kReadLimit);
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
