// The asynchronous exchange: one multi handle per exchange, its sockets and its timer
// waited on by Asio on a strand of the caller's executor. The only translation unit of
// this library that instantiates Asio.

#include "vorlix/http/async_transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "easy.h"

namespace vorlix::http {
namespace {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(TransferResult)>;
using Strand = asio::strand<asio::any_io_executor>;

// One socket libcurl asked to be watched. libcurl opens and closes the socket; the
// descriptor watches a duplicate of it that the watch owns. The reactor knows a
// descriptor by its number, and libcurl does not always say CURL_POLL_REMOVE before it
// closes a socket: taking libcurl's own number out of the reactor after that close
// would take out whichever socket of the process got the number meanwhile, which then
// never wakes. The duplicate's number stays the watch's until the watch closes it.
struct Watch {
  explicit Watch(const Strand& strand, curl_socket_t socket) : fd(socket), descriptor(strand) {}
  ~Watch() { release(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Ends the pending waits (they complete with operation_aborted) and closes the duplicate.
  void release() {
    if (released) return;
    released = true;
    boost::system::error_code ignored;
    descriptor.close(ignored);
  }

  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool reading = false;
  bool writing = false;
  bool released = false;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(asio::any_io_executor caller, Request request, StreamHandlers handlers, StreamOptions options)
      : caller_(std::move(caller)),
        strand_(asio::make_strand(caller_)),
        timer_(strand_),
        stall_timer_(strand_),
        request_(std::move(request)),
        handlers_(std::move(handlers)),
        options_(std::move(options)),
        exchange_(request_, handlers_, options_) {}

  ~Driver() { close_curl(); }

  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void start(Handler handler) {
    handler_.emplace(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), strand = strand_](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
          return;
        }
        asio::post(strand, [weak] {
          if (auto self = weak.lock()) {
            self->complete(
                std::unexpected(TransferError{TransferErrc::cancelled, self->exchange_.head_seen(), "transfer cancelled"}));
          }
        });
      });
    }
    asio::post(strand_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  void begin() {
    if (done_) return;
    if (auto failed = exchange_.configure()) return complete(std::unexpected(std::move(*failed)));
    // One exchange per multi handle: its connection is closed when it ends, so no socket
    // outlives the exchange.
    curl_easy_setopt(exchange_.easy(), CURLOPT_FORBID_REUSE, 1L);
    // libcurl closes its sockets through this driver, so a socket's watch ends with it.
    curl_easy_setopt(exchange_.easy(), CURLOPT_CLOSESOCKETFUNCTION, &Driver::on_close_socket);
    curl_easy_setopt(exchange_.easy(), CURLOPT_CLOSESOCKETDATA, this);
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
      return complete(std::unexpected(TransferError{TransferErrc::setup, false, "http: could not create a libcurl multi handle"}));
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (request_.stall_timeout) exchange_.watch_stall_elsewhere();
    // libcurl asks for its first timer tick from inside this call.
    if (curl_multi_add_handle(multi_, exchange_.easy()) != CURLM_OK) {
      return complete(std::unexpected(TransferError{TransferErrc::setup, false, "http: could not start the transfer"}));
    }
    added_ = true;
    if (request_.stall_timeout) watch_stall();
  }

  // The stall limit, looked at a few times within it. Nothing moved for the limit ends
  // the transfer only when no socket libcurl waits on is ready: a ready one means this
  // executor was busy elsewhere while the peer could go on, and it is handed to libcurl
  // now instead.
  void watch_stall() {
    const auto every = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*request_.stall_timeout / 4),
                                  std::chrono::milliseconds(10), std::chrono::milliseconds(250));
    stall_timer_.expires_after(every);
    stall_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->done_) return;
      if (self->exchange_.idle_past_limit(std::chrono::steady_clock::now())) {
        const auto ready = self->ready_sockets();
        if (ready.empty()) {
          return self->complete(std::unexpected(self->exchange_.stall_error()));
        }
        for (const auto& [socket, mask] : ready) {
          if (self->done_) return;
          self->act(socket, mask);
        }
        if (self->done_) return;
      }
      self->watch_stall();
    });
  }

  // The watched sockets that are ready for what libcurl waits on, with libcurl's mask.
  std::vector<std::pair<curl_socket_t, int>> ready_sockets() const {
    std::vector<pollfd> polled;
    for (const auto& [socket, watch] : watches_) {
      short events = 0;
      if ((watch->wanted & CURL_POLL_IN) != 0) events |= POLLIN;
      if ((watch->wanted & CURL_POLL_OUT) != 0) events |= POLLOUT;
      if (events != 0) polled.push_back(pollfd{socket, events, 0});
    }
    std::vector<std::pair<curl_socket_t, int>> ready;
    if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) return ready;
    for (const auto& p : polled) {
      int mask = 0;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) mask |= CURL_CSELECT_IN;
      if ((p.revents & POLLOUT) != 0) mask |= CURL_CSELECT_OUT;
      if ((p.revents & POLLERR) != 0) mask |= CURL_CSELECT_ERR;
      if (mask != 0) ready.emplace_back(p.fd, mask);
    }
    return ready;
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& self = *static_cast<Driver*>(user);
    if (what == CURL_POLL_REMOVE) {
      self.forget(socket);
      return 0;
    }
    if (self.done_) return 0;
    return self.watch(socket, what) ? 0 : -1;  // -1: libcurl ends the transfer
  }

  static int on_close_socket(void* user, curl_socket_t socket) {
    static_cast<Driver*>(user)->forget(socket);
    return ::close(socket);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& self = *static_cast<Driver*>(user);
    if (self.done_) return 0;
    if (timeout_ms < 0) {
      self.timer_.cancel();
      return 0;
    }
    // Never act from inside libcurl's callback: the wait completes through the strand.
    self.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self.timer_.async_wait([self = self.shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->done_) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  bool watch(curl_socket_t socket, int what) {
    auto& slot = watches_[socket];
    if (!slot) {
      auto fresh = std::make_shared<Watch>(strand_, socket);
      const int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
      boost::system::error_code ec;
      if (own >= 0) fresh->descriptor.assign(own, ec);
      if (own < 0 || ec) {
        if (own >= 0) ::close(own);
        fresh->released = true;
        watches_.erase(socket);
        return false;
      }
      slot = std::move(fresh);
    }
    slot->wanted = what;
    if ((what & CURL_POLL_IN) != 0 && !slot->reading) arm(slot, true);
    if ((what & CURL_POLL_OUT) != 0 && !slot->writing) arm(slot, false);
    return true;
  }

  void forget(curl_socket_t socket) {
    auto it = watches_.find(socket);
    if (it == watches_.end()) return;
    it->second->release();
    watches_.erase(it);
  }

  void arm(const std::shared_ptr<Watch>& watch, bool read) {
    (read ? watch->reading : watch->writing) = true;
    const auto wait = read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    watch->descriptor.async_wait(wait, [self = shared_from_this(), watch, read](boost::system::error_code ec) {
      (read ? watch->reading : watch->writing) = false;
      if (ec || self->done_ || watch->released) return;
      self->act(watch->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      const int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
      const bool pending = read ? watch->reading : watch->writing;
      if (!self->done_ && !watch->released && (watch->wanted & flag) != 0 && !pending) self->arm(watch, read);
    });
  }

  void act(curl_socket_t socket, int mask) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, mask, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) {
        const CURLcode code = message->data.result;
        return complete(exchange_.finish(code));
      }
    }
  }

  // Delivers the result once, on the caller's executor, after every socket is given back.
  void complete(TransferResult result) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    stall_timer_.cancel();
    close_curl();
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    asio::post(caller_, [handler = std::move(handler), result = std::move(result)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(result));
    });
  }

  void close_curl() {
    if (multi_ != nullptr) {
      // Removing the handle closes its connection; libcurl says CURL_POLL_REMOVE first.
      if (added_) curl_multi_remove_handle(multi_, exchange_.easy());
      added_ = false;
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
      // Nothing of this driver may be called once it is gone.
      curl_easy_setopt(exchange_.easy(), CURLOPT_CLOSESOCKETFUNCTION, nullptr);
      curl_easy_setopt(exchange_.easy(), CURLOPT_CLOSESOCKETDATA, nullptr);
    }
    for (auto& [socket, watch] : watches_) watch->release();
    watches_.clear();
  }

  asio::any_io_executor caller_;
  Strand strand_;
  asio::steady_timer timer_;
  asio::steady_timer stall_timer_;
  Request request_;
  StreamHandlers handlers_;
  StreamOptions options_;
  detail::Exchange exchange_;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  bool done_ = false;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::optional<Handler> handler_;
};

}  // namespace

asio::awaitable<TransferResult> async_transfer(Request request, StreamHandlers handlers, StreamOptions options) {
  auto caller = co_await asio::this_coro::executor;
  auto driver = std::make_shared<Driver>(caller, std::move(request), std::move(handlers), std::move(options));
  // The driver then lives in the waits it has pending, never in this frame: an executor
  // destroyed with the exchange under way frees both. (Nothing but this named function
  // object goes into the co_await expression: g++ 12 copies temporaries there bitwise.)
  auto initiate = [driver = std::move(driver)](auto handler) mutable {
    auto started = std::move(driver);
    started->start(std::move(handler));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(TransferResult)>(std::move(initiate),
                                                                                                asio::use_awaitable);
}

}  // namespace vorlix::http
