// The notification feed and its event stream. Results that arrive for another user or
// organisation than the one that asked are dropped.
import { fetchEventSource } from "@microsoft/fetch-event-source";
import { CLOUD_ORIGIN } from "../config";
import { accessTokenForCall } from "../auth/session";
import { organisationId, storedUserKey } from "../auth/tokens";
import { shellFetch } from "./client";
import { query } from "./query";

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

/**
 * Opens the event stream. The token travels in the Authorization header, never in the
 * address, so it does not end up in access logs. Returns the function that closes it.
 */
export function openStream(onMessage: (message: StreamMessage) => void): () => void {
  const controller = new AbortController();
  const opened = identity();
  void (async () => {
    const token = await accessTokenForCall().catch(() => null);
    const org = organisationId();
    const headers: Record<string, string> = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    if (org) headers["X-Enterprise-Id"] = org;
    await fetchEventSource(`${CLOUD_ORIGIN}/api/v1/notifications/stream`, {
      headers,
      credentials: "include",
      signal: controller.signal,
      openWhenHidden: true,
      onmessage(event) {
        if (identity() !== opened || !event.data) return;
        try {
          const message = JSON.parse(event.data) as StreamMessage;
          if (message.kind === "notification" || message.kind === "unread") onMessage(message);
        } catch {
          // not a message of ours
        }
      },
      onerror() {
        // Silent: the list keeps what it had; the library tries again.
        return 5_000;
      },
    }).catch(() => undefined);
  })();
  return () => controller.abort();
}
