#include "bridge_script.h"

namespace vorlix::shell::detail {

// Replies arrive as the JSON text of {"ok": bool, "value": ...}; a refusal rejects
// with the bare value (usually a message string), as command bodies give it.
const char kBridgeScript[] = R"JS((() => {
  'use strict';
  if (window.__VORLIX_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  // Taken now, before any page script runs, so a page cannot swap the channel later.
  const channel = handlers && handlers.vorlix;
  const listeners = new Map();

  const ipc = {
    async invoke(cmd, args) {
      if (!channel) throw 'ipc unavailable';
      const message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      const reply = await channel.postMessage(message);
      if (typeof reply !== 'string') throw 'ipc: no answer for ' + String(cmd);
      const envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.value;
    },
    listen(event, handler) {
      const name = String(event);
      let entries = listeners.get(name);
      if (!entries) {
        entries = new Set();
        listeners.set(name, entries);
      }
      // One entry per call, so listening twice with one function unlistens separately.
      const entry = { handler };
      entries.add(entry);
      return () => {
        entries.delete(entry);
      };
    },
  };
  Object.defineProperty(ipc, '__emit', {
    enumerable: false,
    value(event, payload) {
      const entries = listeners.get(String(event));
      if (!entries) return;
      for (const entry of [...entries]) {
        try {
          entry.handler({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.freeze(ipc);
  Object.defineProperty(window, '__VORLIX_IPC__', { value: ipc, writable: false, configurable: false });
})();
)JS";

}  // namespace vorlix::shell::detail
