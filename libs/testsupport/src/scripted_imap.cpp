/*
 * Runs a small IMAP server inside the test process, on a loopback port picked by the kernel. One
 * background thread drives an io_context, on which a coroutine accepts connections and starts a
 * further coroutine for each. Every command line is parsed and recorded, then answered by the
 * test's script or, when the script declines, by a built-in mailbox. Test threads change settings
 * and read results under one mutex, while the timers that hold back answers are touched on the
 * server's thread alone. Stopping the io_context and joining the thread ends everything, open
 * connections included.
 */
#include "vorlix/testsupport/scripted_imap.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "vorlix/testsupport/test_certificate.h"
#include "no_throw.h"

namespace vorlix::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {


// Changes ASCII letters only, whatever the locale, so that "uid fetch" and "UID FETCH" become the
// same verb.
std::string upper(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Always adds the quotes, so a"b becomes "a\"b". LOGIN is compared with this exact form, which
// means a client sending its name and password as bare words is refused.
std::string imap_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Cuts words off the front of the line: "a1 uid fetch 7 BODY[]" gives tag "a1", verb "UID FETCH"
// and args "7 BODY[]". The args keep their case and spacing.
ImapCommand parse_command(const std::string& line, int connection) {
  ImapCommand c;
  c.connection = connection;
  auto rest = line;
  auto take = [&rest] {
    const auto space = rest.find(' ');
    auto word = rest.substr(0, space);
    // With no space left the word is the whole rest, and later calls return empty strings, so a
    // short line gives empty fields instead of an exception.
    rest = space == std::string::npos ? std::string() : rest.substr(space + 1);
    return word;
  };
  c.tag = take();
  c.verb = upper(take());
  // UID is only a prefix, so the word after it joins the verb; scripts, wait_for and verbs() all
  // see "UID FETCH" as one name.
  if (c.verb == "UID") c.verb += " " + upper(take());
  c.args = rest;
  return c;
}

std::string with_tag(std::string lines, const std::string& tag) {
  // The search goes on behind the inserted tag, so a client tag that itself contains "{tag}"
  // cannot make the loop endless. The 5 below is the length of the placeholder.
  for (auto at = lines.find("{tag}"); at != std::string::npos; at = lines.find("{tag}", at + tag.size())) {
    lines.replace(at, 5, tag);
  }
  return lines;
}

}  // namespace

struct ScriptedImap::Impl {
  // Declared first so it is destroyed last: its destruction frees the coroutine frames
  // (and so the sockets) of connections still open when the server stops.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Written in the constructor before the thread starts and not changed afterwards, which is why
  // port() reads it without the mutex.
  std::uint16_t port = 0;

  // Guards the settings and records below that test threads share with the server's thread. It is
  // not recursive, so standard() must be called without it held.
  mutable std::mutex mutex;
  std::string user = "user", password = "pass";
  std::uint32_t uid_validity = 1;
  std::string capabilities = "IMAP4rev1 AUTH=PLAIN";
  // Gets the connection's number and returns the text that follows "* " in the first line sent.
  std::function<std::string(int)> greeting;
  std::shared_ptr<asio::ssl::context> tls;  // set once STARTTLS is enabled
  std::filesystem::path ca_file;
  std::map<std::uint32_t, std::string> messages;
  std::set<std::uint32_t> seen;
  std::vector<ImapCommand> recorded;
  Script script;
  int connections = 0;
  // Stays true once set: answers held after release_held() go out without waiting.
  bool released = false;
  std::vector<std::shared_ptr<asio::steady_timer>> gates;  // touched on the server's thread
  std::condition_variable arrived;

  // Declared last so it is destroyed, and thereby joined, before the members its loop works on.
  std::jthread thread;

  // The mailbox's own answer.
  std::pair<std::string, bool> standard(const ImapCommand& c) {
    // The result is the reply, with {tag} still to be filled in by serve, and whether the
    // connection closes once it is sent.
    std::lock_guard lock(mutex);
    if (c.verb == "CAPABILITY") return {"* CAPABILITY " + capabilities + "\r\n{tag} OK Capability completed.\r\n", false};
    if (c.verb == "LOGIN") {
      if (c.args == imap_quoted(user) + " " + imap_quoted(password)) return {"{tag} OK Logged in\r\n", false};
      return {"{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", false};
    }
    if (c.verb == "SELECT") {
      return {"* " + std::to_string(messages.size()) + " EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(uid_validity) +
                  "] UIDs valid\r\n{tag} OK [READ-WRITE] Select completed.\r\n",
              false};
    }
    // The search criteria are not looked at: the answer lists the messages not yet marked seen, in
    // rising UID order. With messages 3, 5 and 9 and only 5 seen, it is "* SEARCH 3 9".
    if (c.verb == "UID SEARCH") {
      std::string line = "* SEARCH";
      for (const auto& [uid, raw] : messages) {
        if (!seen.contains(uid)) line += " " + std::to_string(uid);
      }
      return {line + "\r\n{tag} OK Search completed.\r\n", false};
    }
    // Only the first word, the UID set, is tested for a comma or colon; a single UID goes to the
    // branch further down. The flags named by the client are not read, so a STORE marks its
    // messages seen whatever it asks for.
    if (c.verb == "UID STORE" && c.args.substr(0, c.args.find(' ')).find_first_of(",:") != std::string::npos) {
      // A set of UIDs ("3,5" or "3:5"): each one stored as if alone.
      std::string lines;
      const auto set = c.args.substr(0, c.args.find(' '));
      std::vector<std::uint32_t> uids;
      // For "3,5:6" the first round takes "3" and moves to 2, the second takes "5:6" and moves to
      // 6, past the size of 5, which ends the loop with UIDs 3, 5 and 6.
      for (std::size_t at = 0; at <= set.size();) {
        const auto end = std::min(set.find(',', at), set.size());
        const auto part = set.substr(at, end - at);
        const auto colon = part.find(':');
        const auto low = static_cast<std::uint32_t>(std::stoul(part.substr(0, colon)));
        const auto high = colon == std::string::npos ? low : static_cast<std::uint32_t>(std::stoul(part.substr(colon + 1)));
        for (auto uid = low; uid <= high; ++uid) uids.push_back(uid);
        at = end + 1;
      }
      for (auto uid : uids) {
        auto it = messages.find(uid);
        // An unknown UID adds no line and causes no error; the command still ends in OK.
        if (it == messages.end()) continue;
        seen.insert(uid);
        lines += "* " + std::to_string(std::distance(messages.begin(), it) + 1) + " FETCH (UID " + std::to_string(uid) +
                 " FLAGS (\\Seen))\r\n";
      }
      return {lines + "{tag} OK Store completed.\r\n", false};
    }
    if (c.verb == "UID FETCH" || c.verb == "UID STORE") {
      // std::stoul stops at the first character that is no digit, so "7 BODY[]" gives 7.
      const auto uid = static_cast<std::uint32_t>(std::stoul(c.args));
      auto it = messages.find(uid);
      if (it == messages.end()) return {"{tag} OK Done.\r\n", false};
      // The sequence number is the 1-based place in UID order: with messages 3, 5 and 9, UID 5 has
      // number 2.
      const auto seq = std::to_string(std::distance(messages.begin(), it) + 1);
      if (c.verb == "UID STORE") {
        seen.insert(uid);
        return {"* " + seq + " FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen))\r\n{tag} OK Store completed.\r\n",
                false};
      }
      // The number in braces tells the client how many bytes of message follow the line break, so
      // it must equal the size of the raw text; "abc\r\n" is announced as {5}. Fetching does not
      // mark the message seen, only STORE does.
      return {"* " + seq + " FETCH (UID " + std::to_string(uid) + " BODY[] {" + std::to_string(it->second.size()) +
                  "}\r\n" + it->second + ")\r\n{tag} OK Fetch completed.\r\n",
              false};
    }
    if (c.verb == "LOGOUT") return {"* BYE Logging out\r\n{tag} OK Logout completed.\r\n", true};
    return {"{tag} BAD Unknown command.\r\n", false};
  }

  // The connection, plain or (after STARTTLS) TLS over it.
  struct Connection {
    explicit Connection(tcp::socket s) : plain(std::move(s)) {}
    // Exactly one of the two streams is set, except for a moment inside start_tls, and secure wins
    // wherever both could be asked.
    std::optional<tcp::socket> plain;
    std::optional<asio::ssl::stream<tcp::socket>> secure;

    // The count returned includes the "\r\n", and the buffer may already hold bytes of later lines
    // beyond it. Errors come back in the tuple, so a client hanging up is an ordinary result here.
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_line(asio::streambuf& in) {
      if (secure) co_return co_await asio::async_read_until(*secure, in, "\r\n", kNoThrow);
      co_return co_await asio::async_read_until(*plain, in, "\r\n", kNoThrow);
    }
    // The text is not copied, so the caller's string must live until the write ends; callers pass
    // a named string and await at once.
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(const std::string& text) {
      if (secure) co_return co_await asio::async_write(*secure, asio::buffer(text), kNoThrow);
      co_return co_await asio::async_write(*plain, asio::buffer(text), kNoThrow);
    }
    // Moves the socket into the TLS stream and then runs the server side of the handshake. After a
    // false result the plain stream is gone too, so the caller can only end the connection.
    asio::awaitable<bool> start_tls(asio::ssl::context& context) {
      secure.emplace(std::move(*plain), context);
      plain.reset();
      auto [ec] = co_await secure->async_handshake(asio::ssl::stream_base::server, kNoThrow);
      co_return !ec;
    }
  };

  // Greets the client, then handles one command at a time until reading or writing fails, the
  // handshake fails or an answer asks to close. Returning destroys the Connection and with it the
  // socket.
  asio::awaitable<void> serve(tcp::socket socket, int connection) {
    Connection conn(std::move(socket));
    std::string greeting_text = "OK Scripted IMAP ready.";
    std::shared_ptr<asio::ssl::context> tls_context;
    {
      // The greeting and TLS context are taken once per connection, so later changes reach new
      // connections only. The greeting function runs with the mutex held and must not call methods
      // of the server that lock it.
      std::lock_guard lock(mutex);
      if (greeting) greeting_text = greeting(connection);
      tls_context = tls;
    }
    const std::string greeting_line = "* " + greeting_text + "\r\n";
    if (auto [ec, n] = co_await conn.write(greeting_line); ec) co_return;
    // Lives as long as the connection, because one read may bring in several commands; what
    // follows the first line waits here for the next call.
    asio::streambuf in;
    // Reads and records the next command.
    auto next_command = [&]() -> asio::awaitable<std::optional<ImapCommand>> {
      auto [ec, n] = co_await conn.read_line(in);
      if (ec) co_return std::nullopt;
      // Drops the line ending that n counts: "a1 NOOP\r\n" has n = 9 and leaves 7 characters.
      std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n) - 2);
      in.consume(n);
      auto command = parse_command(line, connection);
      {
        std::lock_guard lock(mutex);
        // Recording comes before any answer, so wait_for() and commands() also see commands whose
        // reply is delayed, held or never sent.
        recorded.push_back(command);
      }
      arrived.notify_all();
      co_return command;
    };
    // A command read early, while the rest of the previous answer was waiting for it. The next
    // round handles it instead of reading again.
    std::optional<ImapCommand> pending;
    for (;;) {
      std::optional<ImapCommand> read;
      if (pending) {
        read = std::exchange(pending, std::nullopt);
      } else {
        auto reading = next_command();
        read = co_await std::move(reading);
      }
      if (!read) co_return;
      auto command = std::move(*read);
      Script current;
      {
        std::lock_guard lock(mutex);
        // Copied under the lock but called outside it, so a script may itself use methods such as
        // commands(), and a script replaced midway applies from the next command on.
        current = script;
      }
      std::optional<ImapAnswer> scripted = current ? current(command) : std::nullopt;
      std::string lines;
      bool close = false;
      if (scripted) {
        if (scripted->delay.count() > 0) {
          // Awaiting the timer suspends this connection only; the thread goes on serving the
          // others.
          asio::steady_timer timer(io, scripted->delay);
          (void)co_await timer.async_wait(kNoThrow);
        }
        if (scripted->held) {
          bool open = false;
          {
            // No release can slip between this check and the wait below. release_held() sets the
            // flag before posting its cancel, and that cancel runs on this same thread, so it
            // comes after the coroutine has stored its gate and suspended.
            std::lock_guard lock(mutex);
            open = released;
          }
          if (!open) {
            // The timer never expires by itself, so cancelling it is what wakes the coroutine; the
            // error this yields is ignored. Ownership is shared between the list and this frame,
            // as the list is cleared before the coroutine resumes.
            auto gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
            gates.push_back(gate);
            (void)co_await gate->async_wait(kNoThrow);
          }
        }
        // Silence comes after any delay or hold, and leaves the connection open for further
        // commands.
        if (scripted->silent) continue;
        lines = scripted->lines;
        close = scripted->drop;
      } else if (command.verb == "STARTTLS" && tls_context && !conn.secure) {
        // The go-ahead must leave in plain text before the handshake starts. If TLS was not
        // enabled when the connection began, or is already running, STARTTLS falls to the mailbox,
        // which answers BAD.
        const auto go_ahead = with_tag("{tag} OK Begin TLS negotiation now.\r\n", command.tag);
        if (auto [werr, written] = co_await conn.write(go_ahead); werr) co_return;
        if (!co_await conn.start_tls(*tls_context)) co_return;
        continue;
      } else {
        std::tie(lines, close) = standard(command);
      }
      lines = with_tag(std::move(lines), command.tag);
      if (auto [werr, written] = co_await conn.write(lines); werr) co_return;
      if (close) co_return;
      // Sends the remainder only once the client has sent another command, and still under the
      // first command's tag. The new command is then answered in the next round. An answer that
      // drops the connection never gets this far.
      if (scripted && !scripted->rest_after_next_command.empty()) {
        auto reading = next_command();
        pending = co_await std::move(reading);
        if (!pending) co_return;
        auto rest = with_tag(scripted->rest_after_next_command, command.tag);
        if (auto [werr, written] = co_await conn.write(rest); werr) co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) co_return;
      int connection = 0;
      {
        std::lock_guard lock(mutex);
        // Counts from 1, so the first connection is number 1 for greetings and recorded commands.
        connection = ++connections;
      }
      // Detached, so the loop can accept the next client while this one is being served.
      asio::co_spawn(io, serve(std::move(socket), connection), asio::detached);
    }
  }
};

// Port 0 lets the kernel choose a free port, which is read back after the bind. Listening starts
// before the constructor returns, so a client may connect at once.
ScriptedImap::ScriptedImap() : impl_(std::make_shared<Impl>()) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must come before run(), which returns immediately when the io_context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // A plain pointer is enough, as the destructor joins the thread before it gives up impl_.
  impl_->thread = std::jthread([impl = impl_.get()] { impl->io.run(); });
}

ScriptedImap::~ScriptedImap() {
  // Makes run() return without finishing the connections. After the join no coroutine can run any
  // more, so the remaining state can be taken down.
  impl_->io.stop();
  impl_->thread.join();
  if (!impl_->ca_file.empty()) {
    std::error_code ignored;
    std::filesystem::remove(impl_->ca_file, ignored);
  }
}

void ScriptedImap::set_greeting(std::function<std::string(int connection)> greeting) {
  std::lock_guard lock(impl_->mutex);
  impl_->greeting = std::move(greeting);
}

// Returns the path of a PEM file with the self-signed certificate, for the client to trust. It
// does not touch the capabilities: a test whose client looks for STARTTLS there must add it with
// set_capabilities().
std::string ScriptedImap::enable_starttls() {
  const auto made = make_test_certificate({"127.0.0.1"});
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(made.cert_pem));
  context->use_private_key(asio::buffer(made.key_pem), asio::ssl::context::pem);
  // Process id and port together keep the name apart from those of other live servers, in this
  // process or another.
  const auto path = std::filesystem::temp_directory_path() /
                    ("scripted-imap-" + std::to_string(::getpid()) + "-" + std::to_string(impl_->port) + ".pem");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << made.cert_pem;
  std::lock_guard lock(impl_->mutex);
  impl_->tls = std::move(context);
  impl_->ca_file = path;
  return path.string();
}

std::uint16_t ScriptedImap::port() const { return impl_->port; }

void ScriptedImap::set_login(std::string user, std::string password) {
  std::lock_guard lock(impl_->mutex);
  impl_->user = std::move(user);
  impl_->password = std::move(password);
}

void ScriptedImap::set_uid_validity(std::uint32_t value) {
  std::lock_guard lock(impl_->mutex);
  impl_->uid_validity = value;
}

void ScriptedImap::set_capabilities(std::string names) {
  std::lock_guard lock(impl_->mutex);
  impl_->capabilities = std::move(names);
}

// An existing UID gets the new text and keeps its seen mark.
void ScriptedImap::add_message(std::uint32_t uid, std::string raw) {
  std::lock_guard lock(impl_->mutex);
  impl_->messages[uid] = std::move(raw);
}

// Replaces the former script; an empty one leaves every command to the mailbox.
void ScriptedImap::script(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

void ScriptedImap::release_held() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->released = true;
  }
  // The gates belong to the server's thread, so the cancelling is handed over to it.
  asio::post(impl_->io, [impl = impl_] {
    for (auto& gate : impl->gates) gate->cancel();
    impl->gates.clear();
  });
}

// Looks through everything recorded so far, so a command that came before the call counts at once.
// The verb must be in upper case, as in "UID FETCH"; false means the time ran out.
bool ScriptedImap::wait_for(const std::string& verb, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] {
    for (const auto& c : impl_->recorded) {
      if (c.verb == verb) return true;
    }
    return false;
  });
}

std::vector<ImapCommand> ScriptedImap::commands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<std::string> ScriptedImap::verbs() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& c : impl_->recorded) out.push_back(c.verb);
  return out;
}

std::set<std::uint32_t> ScriptedImap::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

int ScriptedImap::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace vorlix::testsupport
