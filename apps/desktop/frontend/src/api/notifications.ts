// The notification feed and its event stream. Results that arrive for another user or
// organisation than the one that asked are dropped.
import { fetchEventSource } from "@microsoft/fetch-event-source";
import { CLOUD_ORIGIN } from "../config";
import { accessTokenForCall } from "../auth/session";
import { organisationId, storedUserKey } from "../auth/tokens";
import { shellFetch } from "./client";
import { query } from "./query";
import { nextDelay } from "./backoff";
import { onRecovered, setOnline } from "./online";

export interface AppNotification {
  id: string;
  title: string;
  body: string;
  type: string;
  category?: string;
  severity?: "info" | "warning" | "critical";
  isRead: boolean;
  createdAt: string;
  data?: Record<string, unknown>;
}

export interface NotificationList {
  data: AppNotification[];
  total: number;
  unread: number;
}

export const IDENTITY_CHANGED = "Notification identity changed";

const identity = () => `${storedUserKey() ?? ""}|${organisationId() ?? ""}`;

async function forThisIdentity<T>(work: () => Promise<T>): Promise<T> {
  const before = identity();
  const result = await work();
  if (identity() !== before) throw new Error(IDENTITY_CHANGED);
  return result;
}

export function categoryOf(n: Pick<AppNotification, "category" | "type">): string {
  return n.category || n.type || (n.type ?? "").split(".")[0] || "";
}

export function isAlert(n: Pick<AppNotification, "severity">): boolean {
  return n.severity === "warning" || n.severity === "critical";
}

export const feed = {
  list: (options: { category?: string; unread?: boolean; limit?: number } = {}) =>
    forThisIdentity(() =>
      shellFetch<NotificationList>(
        "/notifications" +
          query({ category: options.category, unread: options.unread ? "true" : undefined, limit: options.limit ?? 20 }),
      ),
    ),
  unreadCount: () =>
    forThisIdentity(async () => {
      const reply = await shellFetch<number | { count?: number }>("/notifications/unread-count");
      return typeof reply === "number" ? reply : (reply?.count ?? 0);
    }),
  markRead: (id: string) => forThisIdentity(() => shellFetch(`/notifications/${encodeURIComponent(id)}/read`, { method: "PATCH" })),
  markAllRead: () => forThisIdentity(() => shellFetch("/notifications/read-all", { method: "POST" })),
  remove: (id: string) => forThisIdentity(() => shellFetch(`/notifications/${encodeURIComponent(id)}`, { method: "DELETE" })),
  clear: (onlyRead = false) =>
    forThisIdentity(() => shellFetch(`/notifications/clear${onlyRead ? "?onlyRead=true" : ""}`, { method: "DELETE" })),
};

export type StreamMessage = { kind: "notification"; payload: AppNotification } | { kind: "unread"; payload: { count: number } };

/** What one connection of the stream does: it resolves or rejects once the connection is over. */
export type StreamAttempt = (signal: AbortSignal, opened: () => void) => Promise<void>;

export interface ReconnectDeps {
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
  /** Calls its listener each time the cloud answers again after a cut; returns the unsubscribe. */
  recovered?: (listener: () => void) => () => void;
}

const timers: ReconnectDeps = {
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  recovered: onRecovered,
};

/**
 * Keeps a stream open: a connection that ends (the cloud closed it, the network went away,
 * an error status) is opened again after the real-time channel's delay, 2 s doubling up to
 * 60 s and back to 2 s once a connection opened; at once when the network comes back, the
 * window gains focus, the page becomes visible or the cloud answers the app's other requests
 * again (the signal that reloads the pages). Returns the function that stops it.
 */
export function keepOpen(attempt: StreamAttempt, deps: ReconnectDeps = timers, target: EventTarget | null = typeof window === "undefined" ? null : window): () => void {
  let stopped = false;
  let delay: number | null = null;
  let timer: unknown = null;
  let current: AbortController | null = null;

  const run = () => {
    if (stopped || current) return;
    const controller = new AbortController();
    current = controller;
    const ended = () => {
      if (current !== controller) return;
      current = null;
      if (stopped) return;
      delay = nextDelay(delay);
      timer = deps.setTimer(() => {
        timer = null;
        run();
      }, delay);
    };
    attempt(controller.signal, () => {
      delay = null;
    }).then(ended, ended);
  };
  const now = () => {
    if (stopped || current || timer === null) return;
    deps.clearTimer(timer);
    timer = null;
    run();
  };
  const onVisible = () => {
    if (typeof document !== "undefined" && document.visibilityState === "visible") now();
  };
  target?.addEventListener("online", now);
  target?.addEventListener("focus", now);
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", onVisible);
  const unsubscribe = deps.recovered?.(now);
  run();
  return () => {
    stopped = true;
    unsubscribe?.();
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
    current?.abort();
    current = null;
    target?.removeEventListener("online", now);
    target?.removeEventListener("focus", now);
    if (typeof document !== "undefined") document.removeEventListener("visibilitychange", onVisible);
  };
}

class StreamEnded extends Error {}

/**
 * Opens the event stream and keeps it open (see `keepOpen`). The token travels in the
 * Authorization header, never in the address, so it does not end up in access logs; each
 * connection asks for a current one. A connection that cannot be made at all tells the
 * shared online flag, as the main client's requests do, so that the client checks the cloud
 * until it answers and the stream opens again at once. `reconnected` runs each time a
 * connection after the first one opens: what was pushed in between is to be read then.
 * Returns the function that closes it.
 */
export function openStream(onMessage: (message: StreamMessage) => void, reconnected?: () => void): () => void {
  const opened = identity();
  let connections = 0;
  return keepOpen(async (signal, connected) => {
    const token = await accessTokenForCall().catch(() => null);
    if (signal.aborted || identity() !== opened) return;
    const org = organisationId();
    const headers: Record<string, string> = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    if (org) headers["X-Enterprise-Id"] = org;
    let answered = false;
    await fetchEventSource(`${CLOUD_ORIGIN}/api/v1/notifications/stream`, {
      headers,
      credentials: "include",
      signal,
      openWhenHidden: true,
      async onopen(response) {
        const type = response.headers.get("content-type") ?? "";
        // An answer of any kind: the cloud is there.
        answered = true;
        setOnline(true);
        if (!response.ok || !type.startsWith("text/event-stream")) throw new StreamEnded(`stream answered ${response.status}`);
        connected();
        if (connections++ > 0 && identity() === opened) reconnected?.();
      },
      onmessage(event) {
        if (identity() !== opened || !event.data) return;
        try {
          const message = JSON.parse(event.data) as StreamMessage;
          if (message.kind === "notification" || message.kind === "unread") onMessage(message);
        } catch {
          // not a message of ours
        }
      },
      onclose() {
        // The cloud ended the stream: opened again after the delay.
        throw new StreamEnded("stream closed");
      },
      onerror(error) {
        // Silent: the list keeps what it had; the stream is opened again after the delay.
        // No answer at all (the fetch itself failed) means the cloud is out of reach.
        if (!(error instanceof StreamEnded) && !signal.aborted && error instanceof TypeError && !answered) setOnline(false);
        throw error;
      },
    });
  });
}
