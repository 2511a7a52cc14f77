// The main client's error type and how an error reply becomes one, and the page's own failures.
import type { FailureCode } from "../native/failure";

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  /** Whether the message is the cloud's own words (from the reply's body), not the status text. */
  readonly fromCloud: boolean;
  constructor(status: number, code: string, message: string, fromCloud = false) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.fromCloud = fromCloud;
  }
}

/**
 * A request that got no reply at all (the cloud or the network is away). `method` is the
 * request's, when known: a submission (anything but a read) is not sent again by itself
 * once the cloud is back, so the person is told to send it again.
 */
export class NetworkError extends Error {
  constructor(
    readonly cause: unknown,
    readonly method?: string,
  ) {
    super(cause instanceof Error ? cause.message : String(cause));
    this.name = "NetworkError";
  }

  /** Whether the request was a submission: only reads are made again when the cloud is back. */
  get submission(): boolean {
    return this.method !== undefined && !/^(GET|HEAD)$/i.test(this.method);
  }
}

/** A reply that could not be read (not the JSON it should be). */
export class BadReplyError extends Error {
  constructor(readonly cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause));
    this.name = "BadReplyError";
  }
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

function messageText(value: unknown): string | null {
  if (typeof value === "string") return value;
  if (Array.isArray(value)) return value.map((part) => String(part)).join("; ");
  return null;
}

/** Code and message of an error reply's body (parsed JSON, or anything else). */
export function describeErrorBody(body: unknown, statusText: string): { code: string; message: string; fromCloud: boolean } {
  const root = isObject(body) ? body : {};
  const nested = root.error;
  let message: string | null = null;
  if (isObject(nested)) message = messageText(nested.message);
  message ??= messageText(root.message);
  let code: string | null = null;
  if (isObject(nested) && typeof nested.code === "string") code = nested.code;
  code ??= typeof root.code === "string" ? root.code : null;
  code ??= typeof nested === "string" ? nested : null;
  return { code: code ?? "UNKNOWN", message: message ?? statusText, fromCloud: message !== null };
}

export function apiErrorFrom(status: number, statusText: string, body: unknown): ApiError {
  const { code, message, fromCloud } = describeErrorBody(body, statusText);
  return new ApiError(status, code, message, fromCloud);
}

/** Parses a reply text as JSON; undefined for an empty text, the text itself when it is not JSON. */
export function parseReplyText(text: string): unknown {
  if (text === "") return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/** An error reply to the account-administration pages' client (same fields as ApiError). */
export class SellerApiError extends ApiError {
  constructor(status: number, code: string, message: string, fromCloud = false) {
    super(status, code, message, fromCloud);
    this.name = "SellerApiError";
  }
}

/** An error reply to the platform-administration pages' client (same fields as ApiError). */
export class PlatformApiError extends ApiError {
  constructor(status: number, code: string, message: string, fromCloud = false) {
    super(status, code, message, fromCloud);
    this.name = "PlatformApiError";
  }
}

/** Longest part of a reply the agent-administration client keeps in its error text. */
export const AGENT_ADMIN_REPLY_LIMIT = 300;

/**
 * An error reply to the agent-administration client. Its text is the request and the
 * reply ("GET /path → 502: …", the reply cut short); the status is kept for the kind.
 */
export class AgentAdminError extends Error {
  constructor(
    readonly method: string,
    readonly path: string,
    readonly status: number,
    reply: string,
  ) {
    super(`${method} ${path} → ${status}: ${[...reply].slice(0, AGENT_ADMIN_REPLY_LIMIT).join("")}`);
    this.name = "AgentAdminError";
  }
}

/**
 * A failure the page words itself: its message is the page's sentence for the person
 * (shown as it stands where the interface speaks its language), its code of the shared
 * table says its kind, and the HTTP status it came from, when any, goes beside.
 */
export class PageFailure extends Error {
  readonly code: FailureCode;
  readonly status: number | null;
  constructor(code: FailureCode, sentence: string, more: { status?: number; cause?: unknown } = {}) {
    super(sentence, more.cause === undefined ? undefined : { cause: more.cause });
    this.name = "PageFailure";
    this.code = code;
    this.status = more.status ?? null;
  }
}
