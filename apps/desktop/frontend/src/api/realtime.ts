// The cloud's real-time channel (Socket.IO): one shared connection per signed-in user.
import { io, type Socket } from "socket.io-client";
import { CLOUD_ORIGIN } from "../config";
import { accessTokenForCall } from "../auth/session";
import { onUserChanged } from "../auth/tokens";
import { isDesktop } from "../native/bridge";
import { nextDelay } from "./backoff";
import { provisionEvent, type ProvisionEvent } from "./provision";

let socket: Socket | null = null;
let delay: number | null = null;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
const connectListeners = new Set<() => void>();

function scheduleReconnect(): void {
  if (!socket || retryTimer) return;
  delay = nextDelay(delay);
  retryTimer = setTimeout(() => {
    retryTimer = null;
    if (socket && !socket.connected && !socket.active) socket.connect();
  }, delay);
}

function reconnectNow(): void {
  if (!socket || socket.connected) return;
  if (retryTimer) {
    clearTimeout(retryTimer);
    retryTimer = null;
  }
  socket.connect();
}

let wired = false;
function wireOnce(): void {
  if (wired) return;
  wired = true;
  window.addEventListener("online", reconnectNow);
  window.addEventListener("focus", reconnectNow);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") reconnectNow();
  });
  onUserChanged(() => disconnect());
}

/** The shared connection, or null when no token is available (the next use tries again). */
export async function connect(): Promise<Socket | null> {
  if (socket) return socket;
  const token = await accessTokenForCall().catch(() => null);
  if (!token) return null;
  if (socket) return socket;
  wireOnce();
  const created = io(`${CLOUD_ORIGIN}/ws`, {
    auth: (cb) => {
      void accessTokenForCall()
        .catch(() => null)
        .then((fresh) => cb({ token: fresh ?? "" }));
    },
    query: { deviceType: isDesktop() ? "desktop" : "web" },
    transports: ["websocket", "polling"],
    reconnection: true,
    reconnectionAttempts: Infinity,
    reconnectionDelay: 2_000,
    reconnectionDelayMax: 60_000,
  });
  created.on("connect", () => {
    delay = null;
    for (const listener of [...connectListeners]) listener();
  });
  created.on("disconnect", (reason) => {
    if (reason === "io server disconnect") scheduleReconnect();
  });
  created.on("connect_error", () => {
    if (!created.active) scheduleReconnect();
  });
  socket = created;
  return socket;
}

export function disconnect(): void {
  if (retryTimer) clearTimeout(retryTimer);
  retryTimer = null;
  delay = null;
  socket?.disconnect();
  socket = null;
}

/** Called on every (re)connect of the shared connection. */
export function onConnected(listener: () => void): () => void {
  connectListeners.add(listener);
  return () => connectListeners.delete(listener);
}

type ProvisionListener = (event: ProvisionEvent) => void;
const provisionListeners = new Set<ProvisionListener>();
let provisionSocket: Socket | null = null;

/**
 * Follows the cloud's "account:provision" events (the account list and the create-account
 * flow). The listener is kept across reconnects and a new connection after a change of
 * user; payloads that name no account or no known status are dropped.
 */
export function onAccountProvision(listener: ProvisionListener): () => void {
  provisionListeners.add(listener);
  void connect().then((s) => {
    if (!s || provisionSocket === s) return;
    provisionSocket = s;
    s.on("account:provision", (payload: unknown) => {
      const event = provisionEvent(payload);
      if (!event) return;
      for (const l of [...provisionListeners]) l(event);
    });
  });
  return () => {
    provisionListeners.delete(listener);
  };
}
