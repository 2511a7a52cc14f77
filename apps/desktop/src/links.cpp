#include "links.h"

#include "deep_link.h"

namespace vorlix::desktop {
namespace {

// Recognises one link or argument; returns whether it was an SSO result or a ticket.
bool route(shell::App& app, const std::string& text, bool emit) {
  if (auto query = parse_sso_result_query(text)) {
    if (auto queue = app.state<PendingSsoResults>()) emit_sso_result_query(app, *queue, std::move(*query), emit);
    return true;
  }
  if (auto ticket = parse_handoff_ticket(text)) {
    if (auto queue = app.state<PendingHandoffTickets>()) emit_handoff_ticket(app, *queue, std::move(*ticket), emit);
    return true;
  }
  return false;
}

// Events reach the pages through the main loop; bringing the window forward goes the
// same way behind them, so the page has its event before the window comes up.
void bring_main_forward_after_events(shell::App& app) {
  app.post_to_main([weak = app.weak_from_this()] {
    if (auto app = weak.lock()) bring_main_forward(*app);
  });
}

void queue_and_announce(shell::App& app, PendingQueue& queue, const char* event, std::string value, bool emit) {
  if (!value.empty()) queue.push(value);
  if (emit) (void)app.emit_all(event, json::Json(value));
  bring_main_forward_after_events(app);
}

}  // namespace

void bring_main_forward(shell::App& app) {
  if (auto main = app.get_window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
}

void emit_sso_result_query(shell::App& app, PendingSsoResults& queue, std::string query, bool emit) {
  queue_and_announce(app, queue, kSsoResultEvent, std::move(query), emit);
}

void emit_handoff_ticket(shell::App& app, PendingHandoffTickets& queue, std::string ticket, bool emit) {
  queue_and_announce(app, queue, kHandoffEvent, std::move(ticket), emit);
}

// The links of the app's scheme that are neither an SSO result nor a ticket.
std::vector<std::string> other_app_links(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    if (text.starts_with("vorlix-seller:") && !parse_sso_result_query(text) && !parse_handoff_ticket(text)) {
      out.push_back(text);
    }
  }
  return out;
}

void announce_other_links(shell::App& app, const std::vector<std::string>& texts) {
  auto links = other_app_links(texts);
  if (!links.empty()) (void)app.emit_all(kDeepLinkEvent, json::Json(links));
}

void handle_open_urls(shell::App& app, const json::Json& urls) {
  if (!urls.is_array()) return;
  for (const auto& url : urls) {
    if (!url.is_string()) return;  // not a list of URLs: nothing of it is taken
  }
  std::vector<std::string> texts;
  for (const auto& url : urls) texts.push_back(url.get<std::string>());
  for (const auto& text : texts) route(app, text, true);
  announce_other_links(app, texts);
}

void queue_start_links(shell::App& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls) route(app, url, false);
}

void handle_second_launch(shell::App& app, const std::vector<std::string>& args) {
  for (const auto& arg : args) route(app, arg, true);
  announce_other_links(app, args);
  // A second launch always brings the running program forward.
  bring_main_forward_after_events(app);
}

}  // namespace vorlix::desktop
