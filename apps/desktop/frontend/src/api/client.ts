// The main cloud client: bearer token (refreshed first when it is about to expire),
// organisation header, JSON bodies, the API error model and the online flag.
import { API_BASE, CLOUD_ORIGIN } from "../config";
import { accessTokenForCall } from "../auth/session";
import { organisationId, storedUserKey } from "../auth/tokens";
import { ApiError, apiErrorFrom, BadReplyError, NetworkError, PageFailure, parseReplyText } from "../wire/errors";
import { failureText } from "../wire/failure";
import { i18next } from "../i18n";
import { setOnline } from "./online";
export { query } from "./query";
import { toast } from "./toast";

export const IDENTITY_CHANGED = "登录身份已变化，请重新确认恢复";

/** Passed by actions that must not run for another user than the one who started them. */
export interface IdentityGuard {
  userKey: string;
  orgId: string;
  signal?: AbortSignal;
  isCurrent: () => boolean;
}

function checkGuard(guard: IdentityGuard | undefined): void {
  if (!guard) return;
  if (guard.signal?.aborted || !guard.isCurrent() || guard.userKey !== storedUserKey() || guard.orgId !== (organisationId() ?? "")) {
    throw new PageFailure("SESSION_CHANGED", IDENTITY_CHANGED);
  }
}

const isFormData = (body: unknown): body is FormData => typeof FormData !== "undefined" && body instanceof FormData;

async function send(
  method: string,
  path: string,
  body?: unknown,
  headers: Record<string, string> = {},
  signal?: AbortSignal,
  guard?: IdentityGuard,
): Promise<Response> {
  checkGuard(guard);
  const token = await accessTokenForCall();
  checkGuard(guard);
  const all: Record<string, string> = {};
  if (!isFormData(body)) all["Content-Type"] = "application/json";
  Object.assign(all, headers);
  if (token) all.Authorization = `Bearer ${token}`;
  const org = guard?.orgId || organisationId();
  if (org) all["X-Enterprise-Id"] = org;
  let response: Response;
  try {
    response = await fetch(API_BASE + path, {
      method,
      headers: all,
      credentials: "include",
      signal,
      body: body === undefined ? undefined : isFormData(body) ? body : JSON.stringify(body),
    });
  } catch (error) {
    if (error instanceof DOMException && error.name === "AbortError") throw error;
    setOnline(false);
    throw new NetworkError(error, method);
  }
  setOnline(true);
  if (!response.ok) {
    const error = apiErrorFrom(response.status, response.statusText, parseReplyText(await response.text().catch(() => "")));
    // A server's own words (a database's, a gateway's) stay in the log.
    if (response.status >= 500) toast(i18next.t("errors:serverFault", { text: failureText(error, i18next.t) }), "error");
    throw error;
  }
  return response;
}

async function parsed<T>(response: Response): Promise<T> {
  if (response.status === 204) return undefined as T;
  const text = await response.text();
  if (text === "") return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch (error) {
    throw new BadReplyError(error);
  }
}

/**
 * Asks the cloud once whether it answers, with the main client's headers: any reply turns
 * the online flag on, no reply leaves it off. Nothing is shown either way.
 */
export async function probeCloud(): Promise<void> {
  const token = await accessTokenForCall().catch(() => null);
  const headers: Record<string, string> = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  const org = organisationId();
  if (org) headers["X-Enterprise-Id"] = org;
  try {
    const response = await fetch(`${API_BASE}/users/me`, { headers, credentials: "include" });
    void response.body?.cancel().catch(() => undefined);
  } catch {
    return;
  }
  setOnline(true);
}

export const api = {
  get: <T = unknown>(path: string, signal?: AbortSignal) => send("GET", path, undefined, {}, signal).then((r) => parsed<T>(r)),
  post: <T = unknown>(path: string, body?: unknown, headers?: Record<string, string>, signal?: AbortSignal, guard?: IdentityGuard) =>
    send("POST", path, body, headers, signal, guard).then((r) => parsed<T>(r)),
  put: <T = unknown>(path: string, body?: unknown) => send("PUT", path, body).then((r) => parsed<T>(r)),
  patch: <T = unknown>(path: string, body?: unknown) => send("PATCH", path, body).then((r) => parsed<T>(r)),
  delete: <T = unknown>(path: string, body?: unknown) => send("DELETE", path, body).then((r) => parsed<T>(r)),
  async getBlob(path: string): Promise<Blob> {
    try {
      return await (await send("GET", path)).blob();
    } catch (error) {
      if (error instanceof ApiError) throw new ApiError(error.status, "EXPORT_FAILED", error.message);
      throw error;
    }
  },
};

/** The shell's client (profile, avatar, notification feed). */
export async function shellFetch<T = unknown>(path: string, options: RequestInit = {}): Promise<T> {
  const headers = new Headers(options.headers);
  let token: string | null = null;
  try {
    token = await accessTokenForCall();
  } catch {
    token = null;
  }
  let org: string | null = null;
  try {
    org = organisationId();
  } catch {
    org = null;
  }
  if (token) headers.set("Authorization", `Bearer ${token}`);
  if (org) headers.set("X-Enterprise-Id", org);
  if (options.body !== undefined && !isFormData(options.body) && !headers.has("Content-Type")) {
    headers.set("Content-Type", "application/json");
  }
  const url = path.startsWith("http") ? path : `${CLOUD_ORIGIN}/api/v1${path}`;
  const response = await fetch(url, { ...options, headers, credentials: "include" });
  if (!response.ok) {
    const text = await response.text().catch(() => "");
    // The reply's text is no sentence for the person: the failure is told by its status.
    throw new ApiError(response.status, "UNKNOWN", `API ${response.status} ${path}: ${text || response.statusText}`);
  }
  if (response.status === 204) return undefined as T;
  return parseReplyText(await response.text()) as T;
}
