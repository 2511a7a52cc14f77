// Launch failures: every way a launch can fail ends as one of a fixed set of codes, each
// with a fixed message for the user and whether trying again can help. The code is
// chosen from what the failure carries: the native side's code, the cloud's HTTP status
// and its own code, or the kind of the error; never from its words.

// The table is shared with the native side and the command line (native/failure-codes.json).
import { ApiError, BadReplyError, NetworkError } from "../wire/errors";
import { CodedFailure, LAUNCH_ROWS, failureCodeOf, isLaunchCode, type DoorCode, type LaunchCode } from "../native/failure";
import { LOG_FILE_PATH } from "../native/pageLog";

export type FailureCode = LaunchCode;

export const FAILURE_TABLE: Readonly<Record<FailureCode, readonly [string, boolean]>> = Object.fromEntries(
  Object.entries(LAUNCH_ROWS).map(([code, { message, retryable }]) => [code, [message, retryable] as const]),
) as Record<FailureCode, readonly [string, boolean]>;

// A failure whose words send the person to the log also says where the log is.
const LOG_POINTER: Partial<Record<FailureCode, string>> = {
  BROWSER_START_FAILED: `（日志文件：${LOG_FILE_PATH}）`,
};

export class LaunchFailure extends Error {
  readonly code: FailureCode;
  readonly retryable: boolean;
  constructor(code: FailureCode) {
    const [message, retryable] = FAILURE_TABLE[code];
    super(message + (LOG_POINTER[code] ?? ""));
    this.name = "LaunchFailure";
    this.code = code;
    this.retryable = retryable;
  }
}

/** The message of a second launch of a profile inside the busy window (code "STARTUP_BUSY"). */
export const PROFILE_LAUNCH_BUSY = "PROFILE_LAUNCH_BUSY";
/** The message of a desktop command asked for outside the desktop (code "DESKTOP_ONLY"). */
export const DESKTOP_ONLY = "DESKTOP_ONLY";

/** What a launch shows for a failure of one of the door's own kinds. */
const BY_DOOR_CODE: Readonly<Record<DoorCode, LaunchCode>> = {
  LOCK_BUSY: "REQUEST_THROTTLED",
  SESSION_CHANGED: "AUTH_EXPIRED",
  SIGNED_OUT: "AUTH_EXPIRED",
  UNKNOWN_COMMAND: "RUNTIME_UPGRADE_REQUIRED",
  SHUTTING_DOWN: "BROWSER_START_FAILED",
  INVALID_ARGUMENT: "BROWSER_START_FAILED",
  NOT_FOUND: "ACCOUNT_NOT_FOUND",
  NOT_READY: "BROWSER_START_FAILED",
  REFUSED: "BROWSER_START_FAILED",
  CLOUD_FAILED: "NETWORK_UNAVAILABLE",
  TIMED_OUT: "BROWSER_START_FAILED",
  FAILED: "BROWSER_START_FAILED",
  PARTLY_DONE: "BROWSER_START_FAILED",
  DESKTOP_ONLY: "BROWSER_START_FAILED",
};

/** A cloud's refusal by its HTTP status, where the status alone says what to do. */
function byStatus(status: number): LaunchCode | null {
  if (status === 401) return "AUTH_EXPIRED";
  if (status === 403) return "ACCESS_DENIED";
  if (status === 404) return "ACCOUNT_NOT_FOUND";
  if (status === 429) return "REQUEST_THROTTLED";
  if (status >= 500 && status <= 599) return "SERVER_UNAVAILABLE";
  return null;
}

// Cloud codes that say the browser, its environment or its exit do not belong to the account.
const BINDING_CODE = /^(?:BROWSER_BINDING|ENVIRONMENT_|EXIT_BINDING|SNAPSHOT_UNTRUSTED)/;

/** A cloud's refusal by its own code, then by its status. */
function byCloud(code: string, status: number): LaunchCode {
  if (isLaunchCode(code)) return code;
  if (BINDING_CODE.test(code)) return "ENVIRONMENT_MISMATCH";
  return byStatus(status) ?? "BROWSER_START_FAILED";
}

function byCode(failure: CodedFailure | { code: unknown; status?: unknown }): LaunchCode | null {
  const code = failureCodeOf(failure);
  if (code === null) return null;
  if (isLaunchCode(code)) return code;
  const status = typeof failure.status === "number" ? failure.status : null;
  if (code === "CLOUD_FAILED" && status !== null) return byStatus(status) ?? "BROWSER_START_FAILED";
  return BY_DOOR_CODE[code];
}

/** The kind of an error that carries no code: no reply, an unreadable one, a cancelled or late call. */
function byKind(reason: unknown): LaunchCode {
  if (reason instanceof NetworkError || reason instanceof TypeError) return "NETWORK_UNAVAILABLE";
  if (reason instanceof BadReplyError || reason instanceof SyntaxError) return "SERVER_UNAVAILABLE";
  // A DOMException's name is its kind ("AbortError", "TimeoutError").
  if (reason instanceof Error && (reason.name === "AbortError" || reason.name === "TimeoutError")) return "NETWORK_UNAVAILABLE";
  return "BROWSER_START_FAILED";
}

/**
 * Turns whatever a launch step threw into a LaunchFailure. The result carries the table's
 * message, never the words of the rejection itself.
 */
export function toLaunchFailure(reason: unknown): LaunchFailure {
  if (reason instanceof LaunchFailure) return reason;
  if (reason instanceof ApiError) return new LaunchFailure(byCloud(reason.code, reason.status));
  const coded = reason !== null && typeof reason === "object" ? byCode(reason as { code: unknown }) : null;
  return new LaunchFailure(coded ?? byKind(reason));
}

/** The text of a failure as a command-line report carries it: name, ": " and message. */
export function reportText(reason: unknown): string {
  // The command line gets the table's words; where the log lies is the window's hint.
  if (reason instanceof LaunchFailure) return `${reason.name}: ${FAILURE_TABLE[reason.code][0]}`;
  if (reason instanceof Error) return `${reason.name}: ${reason.message}`;
  if (reason !== null && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    const { name, message } = reason as { name?: unknown; message: string };
    return typeof name === "string" ? `${name}: ${message}` : message;
  }
  return String(reason);
}

/** The code a command-line report carries beside its text: the one the window shows; null when the failure has none. */
export function reportCode(reason: unknown): string | null {
  return failureCodeOf(reason);
}
