#include "vorlix/testsupport/block_on.h"

#include <openssl/ssl.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace vorlix::testsupport {

namespace {

// Never destroyed: its threads live until the process ends. Joined at exit, they would
// end after libraries' own exit handlers (OpenSSL's) had already dropped what frees
// their per-thread state.
runtime::Pools& pools() {
  static auto* pools = [] {
    // OpenSSL sets itself up on first use. Done here, before any worker exists, a worker
    // still busy at exit is never inside that set-up while OpenSSL's exit handler tears
    // it down (a request abandoned by a test did exactly that).
    OPENSSL_init_ssl(0, nullptr);
    return new runtime::Pools({.io = 2, .blocking = 4});
  }();
  return *pools;
}

}  // namespace

runtime::RunTime run_time() { return pools().executors(); }

void block_on_void(boost::asio::awaitable<void> work) {
  std::promise<void> finished;
  auto future = finished.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(run_time().io), std::move(work),
                        [&finished](std::exception_ptr error) {
                          if (error) {
                            finished.set_exception(error);
                          } else {
                            finished.set_value();
                          }
                        });
  future.get();
}

}  // namespace vorlix::testsupport
