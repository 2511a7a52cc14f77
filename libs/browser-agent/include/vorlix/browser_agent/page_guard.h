#pragma once
// While the agent drives an account's browser, what the browser loads stays off this
// machine and its local link, however the browser is led there: an address the agent
// gives, a redirect, a link, a page's own script or the agent's eval setting
// `location.href` or calling fetch, a new tab or a frame, a worker, a name that resolves
// to this machine. One DevTools connection to the browser intercepts every request of
// all its targets, new ones included (each hop of a redirect is a request of its own),
// and fails those whose host is this machine or cannot be looked up in time; the pages
// refused are kept for the agent to be told. WebSockets are not requests it can pause:
// the connection watches every target, and a page that opens one to this machine, or
// that the browser restores from its history showing one of its pages, is refused and
// left blank (the history kept before the guard is dropped at once, with the browser's
// cache). The same connection has the browser save downloads into the run's own
// directory. Closing the guard (or dropping it) ends all of it: the browser then opens
// local pages again for whoever else drives it, and goes back to its own download
// behaviour (a folder another connection had set is forgotten too: whoever set it asks
// for it again once the guard is closed).
//
//   auto guard = co_await PageGuard::open(rt, attested_browser_ws, task_dir);
//   ... tool calls ...
//   for (const auto& page : guard->take_refused().pages) ...
//   co_await guard->close();

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "vorlix/cdp/error.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"
#include "vorlix/url/url.h"

namespace vorlix::browser_agent::page_guard {

// Whether the address is this machine or its local link: loopback, unspecified,
// link-local (also written as IPv4-mapped IPv6), or one of `own`.
bool is_local_address(const boost::asio::ip::address& address, const std::vector<boost::asio::ip::address>& own);

// The addresses of this machine's network interfaces; empty when they cannot be read
// (blocking).
std::vector<boost::asio::ip::address> interface_addresses();

// Whether a page at `address` is served by this machine: its host is written as this
// machine or its local link (url::is_local_host), is an address of one of its interfaces,
// or is a name that resolves to any of those (blocking: the name is looked up). A name
// that does not resolve here leads the browser nowhere on this machine either (through
// a proxy it is resolved on the proxy's side), so it is not.
bool reaches_this_machine(const url::Url& address);

// Whether a frame showing `page` shows this machine's content: a local file, or a web
// page (or a blob of one) whose host is this machine or cannot be looked up in time.
// Other pages (a blank page, data, the browser's error page) are not.
boost::asio::awaitable<bool> shows_local_page(runtime::RunTime rt, std::string page);

// The pages refused since they were last taken: the first few addresses, and how many.
struct Refused {
  std::vector<std::string> pages;
  std::size_t count = 0;
};

class PageGuard {
 public:
  // The refused addresses kept between two takes, each cut to kKeptAddress bytes.
  static constexpr std::size_t kKeptPages = 4;
  static constexpr std::size_t kKeptAddress = 1024;

  // Connects to the browser at its DevTools browser URL, has it save downloads into
  // `downloads` (none at all when empty) and intercepts from then on: connect, or what
  // Browser.setDownloadBehavior or Fetch.enable failed with.
  static boost::asio::awaitable<cdp::CdpResult<std::shared_ptr<PageGuard>>> open(runtime::RunTime rt,
                                                                                 std::string browser_ws,
                                                                                 std::filesystem::path downloads);

  ~PageGuard();  // ends the interception without waiting
  PageGuard(const PageGuard&) = delete;
  PageGuard& operator=(const PageGuard&) = delete;

  // The browser it guards at open.
  const std::string& browser_ws() const { return browser_ws_; }
  // Whether the connection still holds (false once the browser closed it or went away).
  bool holding() const;
  Refused take_refused();
  // Ends the interception and waits for its task to finish. The connection has been
  // dropped when it returns: what the browser is asked after, on any connection,
  // reaches it after it has seen this one go.
  boost::asio::awaitable<void> close();

  struct State;

 private:
  PageGuard(runtime::RunTime rt, std::string browser_ws, std::shared_ptr<State> state,
            std::shared_ptr<runtime::TaskGroup> tasks);

  runtime::RunTime rt_;
  std::string browser_ws_;
  std::shared_ptr<State> state_;
  std::shared_ptr<runtime::TaskGroup> tasks_;
};

}  // namespace vorlix::browser_agent::page_guard
