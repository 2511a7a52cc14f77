#pragma once
// A scripted IMAP server on 127.0.0.1 for the failures a real server will not produce on
// demand. It answers from a small mailbox of its own (CAPABILITY, LOGIN, SELECT, UID
// SEARCH UNSEEN, UID FETCH, UID STORE, LOGOUT; STARTTLS only once enable_starttls() was
// called, and offered only where the capabilities or the script name it) unless the
// script takes a command over: then it sends
// the script's lines, may close the connection, may wait first, or may never answer
// that command. Every command is recorded. Runs on its own thread until destroyed.
//
//   ScriptedImap imap;
//   imap.add_message(5, "Subject: x\r\n\r\nbody");
//   imap.script([](const ImapCommand& c) -> std::optional<ImapAnswer> {
//     if (c.verb == "LOGIN") return ImapAnswer{.lines = "{tag} NO [AUTHENTICATIONFAILED] wrong\r\n"};
//     return std::nullopt;
//   });

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorlix::testsupport {

struct ImapCommand {
  int connection = 0;  // 1 for the first connection, counting up
  std::string tag;
  std::string verb;  // upper case; "UID FETCH" for UID commands
  std::string args;  // the rest of the line as sent
};

struct ImapAnswer {
  std::string lines;  // sent as they stand; "{tag}" stands for the command's tag
  bool drop = false;  // close the connection after `lines`
  bool silent = false;  // send nothing for this command (later commands are still answered)
  std::chrono::milliseconds delay{0};  // wait before answering (the connection waits too)
  bool held = false;  // wait for release_held() before answering (the connection waits too)
  // Sent only once the client's next command has arrived (a slow server finishing its
  // answer late); that command is answered after it.
  std::string rest_after_next_command;
};

class ScriptedImap {
 public:
  using Script = std::function<std::optional<ImapAnswer>(const ImapCommand&)>;

  ScriptedImap();
  ~ScriptedImap();
  ScriptedImap(const ScriptedImap&) = delete;
  ScriptedImap& operator=(const ScriptedImap&) = delete;

  std::uint16_t port() const;

  void set_login(std::string user, std::string password);  // default: "user" / "pass"
  void set_uid_validity(std::uint32_t value);              // default: 1
  void set_capabilities(std::string names);                // default: "IMAP4rev1 AUTH=PLAIN"
  // The greeting's text after "* " (default: "OK Scripted IMAP ready."), by connection.
  void set_greeting(std::function<std::string(int connection)> greeting);
  // STARTTLS answered OK and TLS started with a certificate for 127.0.0.1; returns the
  // path of that certificate (PEM) to trust as a CA. Removed with the server.
  std::string enable_starttls();
  void add_message(std::uint32_t uid, std::string raw);
  // Commands the script answers nothing for get the mailbox's own answer.
  void script(Script script);

  // Lets every held answer go, and every later one at once.
  void release_held();
  // Waits (real time) until a command with this verb has arrived.
  bool wait_for(const std::string& verb, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  std::vector<ImapCommand> commands() const;
  std::vector<std::string> verbs() const;  // of every command, in order
  std::set<std::uint32_t> seen() const;
  int connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlix::testsupport
