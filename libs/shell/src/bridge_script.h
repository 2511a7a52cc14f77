#pragma once
// The page side of the bridge, injected at document start into the app's own pages.

namespace vorlix::shell::detail {

// The script message handler the page posts to (window.webkit.messageHandlers.vorlix).
inline constexpr char kMessageHandlerName[] = "vorlix";

// Defines window.__VORLIX_IPC__ = { invoke(cmd, args) -> Promise, listen(event, handler)
// -> unlisten }. Events reach a listener as { event, payload }.
extern const char kBridgeScript[];

}  // namespace vorlix::shell::detail
