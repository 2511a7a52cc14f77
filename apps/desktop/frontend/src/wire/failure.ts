// One mapping from the kind of a failure to the person's words: what happened and what
// to do next, in the interface's language. The technical detail (the cloud's status and
// code, a parser's or the native side's text) goes to the log and behind a "details"
// toggle; it never is the message.
import { AgentAdminError, ApiError, BadReplyError, NetworkError, PageFailure } from "./errors";
import { CodedFailure, failureCodeOf, isLaunchCode, nativeWordsShown } from "../native/failure";
import { readsIn, textLanguage } from "../i18n/language";

export type FailureKind =
  | "network"
  | "timeout"
  | "signedOut"
  | "forbidden"
  | "notFound"
  | "conflict"
  | "inProgress"
  | "invalid"
  | "throttled"
  | "server"
  | "badReply"
  | "unknown";

export const FAILURE_KINDS: readonly FailureKind[] = [
  "network", "timeout", "signedOut", "forbidden", "notFound", "conflict", "inProgress", "invalid", "throttled", "server", "badReply", "unknown",
];

/** The kind of an error reply, from its status. */
function statusKind(s: number): FailureKind {
  if (s === 401) return "signedOut";
  if (s === 403) return "forbidden";
  if (s === 404 || s === 410) return "notFound";
  if (s === 408 || s === 504) return "timeout";
  if (s === 423) return "inProgress";
  if (s === 409) return "conflict";
  if (s === 429) return "throttled";
  if (s >= 500) return "server";
  if (s >= 400) return "invalid";
  return "unknown";
}

/** The kind, from the error's type and the reply's status; never from its words. */
export function failureKind(error: unknown): FailureKind {
  if (error instanceof ApiError && error.status === 409 && stillInProgress(error.code)) return "inProgress";
  if (error instanceof ApiError || error instanceof AgentAdminError) return statusKind(error.status);
  // The native side relays a cloud's refusal with its status, and a missing sign-in by its code.
  if (error instanceof CodedFailure && error.code === "CLOUD_FAILED" && error.status !== null) return statusKind(error.status);
  if (error instanceof CodedFailure && error.code === "SIGNED_OUT") return "signedOut";
  if (error instanceof PageFailure && error.status !== null) return statusKind(error.status);
  if (error instanceof NetworkError) return "network";
  if (error instanceof BadReplyError || error instanceof SyntaxError) return "badReply";
  if (typeof DOMException !== "undefined" && error instanceof DOMException && error.name === "TimeoutError") return "timeout";
  // fetch() outside the main client rejects with a TypeError when no reply came.
  if (error instanceof TypeError) return "network";
  return "unknown";
}

/**
 * Whether a conflict's code names work that is still going on (a run, an operation, a
 * review not finished): only then may waiting resolve it. Decided by the cloud's code alone.
 */
function stillInProgress(code: string): boolean {
  return /(?:^|_)(?:IN_PROGRESS|BUSY|LOCKED|PROCESSING|PENDING)(?:_|$)/.test(code);
}

/** The technical account of a failure, for the log and the details toggle. */
export function failureDetail(error: unknown): string {
  if (error instanceof ApiError) return `HTTP ${error.status} ${error.code}: ${error.message}`;
  // A failure the caller worded itself, over the reply that caused it: the reply is the detail.
  if (error instanceof Error && error.cause instanceof ApiError) return failureDetail(error.cause);
  // A failure with a code of the shared table: the code, then its words.
  if (error instanceof CodedFailure || error instanceof PageFailure) return `${error.code}: ${error.message}`;
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// Any translate function (i18next's own, or a plain one in tests).
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Translate = (key: string, options?: any) => string;

export interface FailureWords {
  kind: FailureKind;
  /** What happened, in the person's words. */
  message: string;
  /** What to do next. */
  next: string;
  /** The cloud's own explanation of a refusal (its words for the person), when it gave one in the interface's language. */
  reason: string | null;
  /** Whether the cloud explained the refusal in its own words (shown as `reason`, or kept in the detail when in another language). */
  explained: boolean;
  detail: string;
}

/**
 * The words for a failure. `what` names what failed in the page's words (for example
 * "加载云主机列表"); without it the message speaks of "the operation". The texts are the
 * "failure" keys of the "errors" namespace.
 */
export function failureWords(error: unknown, translate: unknown, what?: string): FailureWords {
  const t = translate as Translate;
  const kind = failureKind(error);
  const subject = what ?? t("errors:failure.operation");
  // A refusal the cloud explains (a 4xx with its own message) is the person's business:
  // its words say what is wrong, when they are in the interface's language. Server faults,
  // anything unreadable and a reason in another language stay in the detail.
  // A reply that only carries a status line, an exception or a parser's complaint did not explain anything.
  const explained =
    error instanceof ApiError && error.status >= 400 && error.status < 500 && error.status !== 401 ? cloudWordsForPerson(error) : null;
  // A reason in the other language is replaced by the words of the cloud's code, when the
  // interface has some; else the words of the status (the message) stand alone.
  const reason = explained === null ? null : readsIn(explained, interfaceLanguage(t)) ? explained : cloudCodeWords(error, t);
  // A read that failed loads again by itself once the cloud answers; a submission does not.
  const resend = kind === "network" && error instanceof NetworkError && error.submission;
  return {
    kind,
    message: t(`errors:failure.${kind}.what`, { what: subject }),
    next: t(resend ? "errors:failure.network.resend" : `errors:failure.${kind}.next`),
    reason,
    explained: explained !== null,
    detail: failureDetail(error),
  };
}

/** One line for a toast: what happened, the cloud's reason when it gave one, and what to do. */
export function failureLine(error: unknown, translate: unknown, what?: string): string {
  const words = failureWords(error, translate, what);
  logFailure(words, what);
  return [words.message, words.reason, words.next].filter(Boolean).join(" ");
}

export function logFailure(words: FailureWords, what?: string): void {
  console.warn(`[failure] ${what ?? "operation"} (${words.kind}): ${words.detail}`);
}

/**
 * The cloud's own words for the person in an error reply, or null: the message its body
 * gave (not the status line). A refusal that carries its status and code is not judged by
 * its words; the caller shows it where the interface speaks its language.
 */
export function cloudWordsForPerson(reply: ApiError): string | null {
  return reply.fromCloud && reply.message.trim() !== "" ? reply.message : null;
}

/**
 * Whether a free text of a peer was written for the person. This is the one place where
 * the words of a failure are judged, and only for the answers that carry nothing else to
 * go by: the cloud's mailbox probe, cookie check and proxy check (answered with 200 and a
 * text), a background task's error text, an auto-login event's text, and the agent
 * gateway's refusals. Such a text may be the
 * peer's sentence or its raw words. A sentence for the person is in the interface's first
 * language, Chinese, and holds no status line, exception or parser name, nor an operating
 * system's code. Nothing that carries a code or a status comes here: a native rejection's
 * code decides (native/failure.ts, nativeWordsShown), a cloud refusal is its status and
 * code, the page's own failures are PageFailure.
 */
export function writtenForPerson(text: string): boolean {
  return inChinese(text) && !rawWords(text);
}

/**
 * The words for a peer's free-text answer that carries nothing else (see writtenForPerson):
 * the text itself when it was written for the person and the interface speaks Chinese,
 * else `fallback`, the page's own sentence for the failure. The text goes to the log.
 */
export function peerFailureText(text: unknown, translate: unknown, fallback: string, quiet = false): string {
  const t = translate as Translate;
  const own = typeof text === "string" ? text.trim() : "";
  if (!quiet && own) console.warn(`[failure] peer answer: ${own}`);
  return own && speaksChinese(t) && writtenForPerson(own) ? own : fallback;
}

/** Whether a peer's text carries a protocol's, a parser's or a runtime's own words. */
function rawWords(text: string): boolean {
  return RAW_FRAGMENTS.some((fragment) => fragment.test(text));
}

/** Whether a text holds Chinese: the language of the cloud's and the native side's words for the person. */
function inChinese(text: string): boolean {
  return textLanguage(text) === "zh-CN";
}

// Words that only a protocol, a parser, a runtime or the operating system writes.
const RAW_FRAGMENTS: readonly RegExp[] = [
  // A status line or code: "HTTP 404", "HTTP/1.1 502", "HTTP status 500".
  /\bHTTP(?:\/\d(?:\.\d)?)?\s*(?:status\s*(?:code\s*)?)?[1-5]\d\d\b/i,
  // A status line's reason phrase.
  /\b(?:Bad Request|Unauthorized|Forbidden|Not Found|Method Not Allowed|Request Timeout|Too Many Requests|Internal Server Error|Bad Gateway|Service Unavailable|Gateway Timeout)\b/,
  // An exception or error type: "TypeError", "ValidationError", "std::runtime_error".
  /\b[A-Z]\w*(?:Error|Exception)\b/,
  /\b(?:std::\w+|panicked at|Traceback|stack trace)\b/,
  // A parser's complaint.
  /\b(?:parse|parser|parsing|deserializ\w*|serializ\w*|unexpected (?:token|end|character|eof)|missing field|unknown field|unknown variant|invalid type|invalid value|invalid digit|EOF while)\b/i,
  /\bat line \d+ column \d+/i,
  // The operating system's and the network's own codes: "ECONNREFUSED", "(os error 2)".
  /\bE(?:CONN\w+|NOENT|TIMEDOUT|ACCES|PIPE|NOTFOUND|ADDRINUSE|ADDRNOTAVAIL|PERM|HOSTUNREACH|NETUNREACH|AI_AGAIN)\b/,
  /\bos error \d+/i,
  // A script's own failure: "Cannot read properties of undefined", "x is not a function".
  /\b(?:Cannot read propert\w*|is not a function|is not defined|undefined is not)\b/,
];

/**
 * Whether the interface speaks Chinese: the failure words name their language. Words that
 * do not (a bare translate function) count as Chinese, the interface's first language.
 */
function speaksChinese(t: Translate): boolean {
  return !String(t("errors:failure.language")).startsWith("en");
}

function interfaceLanguage(t: Translate): "zh-CN" | "en-US" {
  return speaksChinese(t) ? "zh-CN" : "en-US";
}

/**
 * The interface's words for an error reply's code ("errors:cloudCodes"), or null when it
 * has none. Only a plain code is looked up: one holding "." or ":" would name a text path.
 */
export function cloudCodeWords(error: unknown, translate: unknown): string | null {
  if (!(error instanceof ApiError) || !/^[A-Z][A-Z0-9_]*$/.test(error.code) || error.code === "UNKNOWN") return null;
  const t = translate as Translate;
  const key = `errors:cloudCodes.${error.code}`;
  const words = String(t(key, { defaultValue: "" }));
  return words && words !== key && !words.endsWith(`cloudCodes.${error.code}`) ? words : null;
}

/**
 * The failure as words that fit inside a page's own sentence ("绑定失败：…"): the page's
 * own sentence (PageFailure); the cloud's reason for a refusal it explained; else what went
 * wrong and what to do. A native rejection keeps its text when its code says it was
 * written for the person; else the page's `fallback` (its own sentence for this failure),
 * or the words of the failure's code or of an unforeseen failure. The native side writes for the person in Chinese: in the English
 * interface its text is never the sentence (nor a Chinese `fallback`); the words of the
 * failure's kind are, and the text stays in the detail. The detail goes to the log.
 */
export function failureText(error: unknown, translate: unknown, fallback?: string): string {
  const words = failureWords(error, translate);
  logFailure(words);
  return textOf(words, error, translate, fallback);
}

/**
 * The same words without writing to the log: for a view that shows a failure kept earlier
 * (and logged when it happened) each time it draws.
 */
export function failureTextQuiet(error: unknown, translate: unknown, fallback?: string): string {
  return textOf(failureWords(error, translate), error, translate, fallback);
}

function textOf(words: FailureWords, error: unknown, translate: unknown, fallback?: string): string {
  const t = translate as Translate;
  const chinese = speaksChinese(t);
  // The page's own sentence, in the interface's language.
  if (error instanceof PageFailure && error.message && (chinese || !inChinese(error.message))) return error.message;
  if (words.reason) return words.reason;
  if (words.kind === "unknown") {
    const own = ownText(error);
    const code = failureCodeOf(error);
    // A launch's code carries the table's words (in Chinese its message, in both
    // languages the locale's).
    if (isLaunchCode(code)) return (chinese && own) || codeWords(error, t);
    // A native rejection's code says whether its text was written for the person; the
    // native side writes for the person in Chinese, so a text in another language is no
    // sentence of the interface's. A failure that carries neither a code nor a status is
    // not read: its text may be anything (a script's own error).
    if (chinese && own && inChinese(own) && code !== null && nativeWordsShown(error)) return own;
    if (fallback && (chinese || !inChinese(fallback))) return fallback;
    // Any other code of the table has words of its own in both languages.
    const coded = codeWords(error, t);
    if (coded) return coded;
  }
  return t("errors:failure.inline", { cause: t(`errors:failure.${words.kind}.cause`), next: words.next });
}

/** The words for a failure's own code ("errors:failure.codes"), or "" when it has none of the table's. */
function codeWords(error: unknown, t: Translate): string {
  const code = failureCodeOf(error);
  if (code === null) return "";
  const key = `errors:failure.codes.${code}`;
  const words = String(t(key, { defaultValue: "" }));
  return words === key ? "" : words;
}

function ownText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return "";
}
