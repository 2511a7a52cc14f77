// Personal settings: the notification switches, the sidebar preference and the binding of
// a messaging-platform account for sign-in.
import { getItem, setItem } from "../storage";

export const NOTIFICATION_KINDS = [
  "vm_created",
  "provision_failed",
  "proxy_failure",
  "ip_retired",
  "session_anomaly",
  "credential_expiry",
  "resource_expiring",
  "budget_alert",
  "account_risk",
] as const;
export type NotificationKind = (typeof NOTIFICATION_KINDS)[number];

/**
 * The switches from the cloud's reply: a map of kind to on/off, at the top or under
 * "preferences"; a kind the reply leaves out is on.
 */
export function notificationSwitches(reply: unknown): Record<NotificationKind, boolean> {
  const root = reply !== null && typeof reply === "object" ? (reply as Record<string, unknown>) : {};
  const inner = root.preferences !== null && typeof root.preferences === "object" ? (root.preferences as Record<string, unknown>) : root;
  const out = {} as Record<NotificationKind, boolean>;
  for (const kind of NOTIFICATION_KINDS) out[kind] = inner[kind] !== false;
  return out;
}

export const KEY_SIDEBAR_COLLAPSED = "user_sidebar_collapsed";

const listeners = new Set<() => void>();

export function sidebarCollapsed(): boolean {
  return getItem("local", KEY_SIDEBAR_COLLAPSED) === "true";
}

export function setSidebarCollapsed(collapsed: boolean): void {
  setItem("local", KEY_SIDEBAR_COLLAPSED, collapsed ? "true" : "false");
  for (const listener of listeners) listener();
}

export function onSidebarPreference(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The messaging platforms a person can bind; their names are texts of "settings" (personal.providers).
export const IM_PROVIDERS = [{ id: "feishu" }, { id: "dingtalk" }, { id: "wecom" }] as const;

function webAddress(text: string): boolean {
  try {
    const protocol = new URL(text).protocol;
    return protocol === "https:" || protocol === "http:";
  } catch {
    return false;
  }
}

export const IM_BIND_FAILED = "发起企业 IM 绑定失败:";
export const IM_BIND_SIGN_IN_FIRST = "请先登录后再绑定企业 IM";

/**
 * Starts binding a messaging account: the address to open, or the text to show. `post`
 * answers the reply's status and parsed body, and throws on a network failure.
 */
export async function startImBinding(
  provider: string,
  token: string | null,
  post: (path: string, token: string, body: unknown) => Promise<{ status: number; body: unknown }>,
): Promise<{ url: string } | { error: string }> {
  if (!token) return { error: IM_BIND_SIGN_IN_FIRST };
  let reason: string;
  try {
    const reply = await post(`/auth/sso/${encodeURIComponent(provider)}/link/init`, token, { app: "seller", returnTo: "/sso/result" });
    if (reply.status < 200 || reply.status > 299) {
      reason = `link init failed: ${reply.status}`;
    } else {
      const url = (reply.body as Record<string, unknown> | null)?.authorizeUrl;
      // Only a web address is followed: anything else (a script address) counts as none.
      if (typeof url === "string" && webAddress(url)) return { url };
      reason = "no authorizeUrl";
    }
  } catch (error) {
    reason = error instanceof Error ? error.message : String(error);
  }
  return { error: `${IM_BIND_FAILED}${reason}` };
}
