// The clients bound to one API base and organisation (the account- and platform-
// administration pages) and the agent-administration client (bearer token only).
// Each reports error replies with its own error type; a request that gets no reply
// is a NetworkError, as with the main client, and turns the shared online flag off.
import { AgentAdminError, apiErrorFrom, ApiError, BadReplyError, NetworkError, parseReplyText, PlatformApiError, SellerApiError } from "../wire/errors";
import { setOnline } from "./online";

export type TokenSource = () => Promise<string | null>;

export interface BoundClient {
  get<T = unknown>(path: string, signal?: AbortSignal): Promise<T>;
  post<T = unknown>(path: string, body?: unknown): Promise<T>;
  put<T = unknown>(path: string, body?: unknown): Promise<T>;
  patch<T = unknown>(path: string, body?: unknown): Promise<T>;
  delete<T = unknown>(path: string, body?: unknown): Promise<T>;
}

export interface PlatformClient extends BoundClient {
  /** Fetches the path and saves the reply under `fileName`; an error reply fails with "DOWNLOAD_FAILED". */
  download(path: string, fileName: string): Promise<void>;
}

type ErrorType = new (status: number, code: string, message: string, fromCloud?: boolean) => ApiError;

export interface Binding {
  base: string;
  orgId: string | null;
  token: TokenSource;
}

const isFormData = (body: unknown): body is FormData => typeof FormData !== "undefined" && body instanceof FormData;

async function tokenOrNone(source: TokenSource): Promise<string | null> {
  try {
    return await source();
  } catch {
    return null;
  }
}

async function sendOnce(url: string, init: RequestInit, method: string): Promise<Response> {
  try {
    const response = await fetch(url, init);
    setOnline(true);
    return response;
  } catch (error) {
    if (error instanceof DOMException && error.name === "AbortError") throw error;
    setOnline(false);
    throw new NetworkError(error, method);
  }
}

function bodyOf(body: unknown): BodyInit | undefined {
  if (body === undefined) return undefined;
  return isFormData(body) ? body : JSON.stringify(body);
}

/** JSON when the reply reads as JSON, else its text; nothing for 204 or an empty body. */
async function replyOf<T>(response: Response): Promise<T> {
  if (response.status === 204) return undefined as T;
  return parseReplyText(await response.text()) as T;
}

function boundSender(binding: Binding, ErrorType: ErrorType) {
  return async (method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<Response> => {
    const token = await tokenOrNone(binding.token);
    const headers: Record<string, string> = {};
    if (body !== undefined && !isFormData(body)) headers["Content-Type"] = "application/json";
    if (token) headers.Authorization = `Bearer ${token}`;
    if (binding.orgId) headers["X-Enterprise-Id"] = binding.orgId;
    const response = await sendOnce(binding.base + path, { method, headers, credentials: "include", signal, body: bodyOf(body) }, method);
    if (!response.ok) {
      const { code, message, fromCloud } = apiErrorFrom(response.status, response.statusText, parseReplyText(await response.text().catch(() => "")));
      throw new ErrorType(response.status, code, message, fromCloud);
    }
    return response;
  };
}

function verbs(send: (method: string, path: string, body?: unknown, signal?: AbortSignal) => Promise<Response>): BoundClient {
  return {
    get: (path, signal) => send("GET", path, undefined, signal).then((r) => replyOf(r)),
    post: (path, body) => send("POST", path, body).then((r) => replyOf(r)),
    put: (path, body) => send("PUT", path, body).then((r) => replyOf(r)),
    patch: (path, body) => send("PATCH", path, body).then((r) => replyOf(r)),
    delete: (path, body) => send("DELETE", path, body).then((r) => replyOf(r)),
  };
}

/** The account-administration pages' client. */
export function sellerClient(binding: Binding): BoundClient {
  return verbs(boundSender(binding, SellerApiError));
}

/** The platform-administration pages' client; `save` stores a downloaded reply as a file. */
export function platformClient(binding: Binding, save: (blob: Blob, fileName: string) => void): PlatformClient {
  const send = boundSender(binding, PlatformApiError);
  return {
    ...verbs(send),
    async download(path, fileName) {
      let response: Response;
      try {
        response = await send("GET", path);
      } catch (error) {
        if (error instanceof PlatformApiError) throw new PlatformApiError(error.status, "DOWNLOAD_FAILED", error.message, error.fromCloud);
        throw error;
      }
      save(await response.blob(), fileName);
    },
  };
}

/**
 * The agent-administration client: only the bearer token goes with a request. A reply
 * without a JSON content type is returned as text, 204 as null.
 */
export function agentAdminClient(base: string, token: TokenSource): BoundClient {
  const send = async (method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<Response> => {
    const bearer = await tokenOrNone(token);
    const headers: Record<string, string> = {};
    if (body !== undefined && !isFormData(body)) headers["Content-Type"] = "application/json";
    if (bearer) headers.Authorization = `Bearer ${bearer}`;
    const response = await sendOnce(base + path, { method, headers, signal, body: bodyOf(body) }, method);
    if (!response.ok) throw new AgentAdminError(method, path, response.status, await response.text().catch(() => ""));
    return response;
  };
  const reply = async <T>(response: Response): Promise<T> => {
    if (response.status === 204) return null as T;
    const text = await response.text();
    if (!/\bjson\b/i.test(response.headers.get("Content-Type") ?? "")) return text as T;
    if (text === "") return null as T;
    try {
      return JSON.parse(text) as T;
    } catch (error) {
      throw new BadReplyError(error);
    }
  };
  return {
    get: (path, signal) => send("GET", path, undefined, signal).then((r) => reply(r)),
    post: (path, body) => send("POST", path, body).then((r) => reply(r)),
    put: (path, body) => send("PUT", path, body).then((r) => reply(r)),
    patch: (path, body) => send("PATCH", path, body).then((r) => reply(r)),
    delete: (path, body) => send("DELETE", path, body).then((r) => reply(r)),
  };
}
