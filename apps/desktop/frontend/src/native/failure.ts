// The failure codes the native core, its pages and the command line share. The one table
// is failure-codes.json: the native build writes its own enum from it, the pages read it
// as it is. A native command rejects with {code, message} (and any members the command
// adds); the bridge turns that into a CodedFailure, and callers decide by the code.
import CODE_TABLE from "./failure-codes.json";

export type LaunchCode = keyof typeof CODE_TABLE.launch;
export type DoorCode = keyof typeof CODE_TABLE.door;
export type FailureCode = LaunchCode | DoorCode;

export interface CodeRow {
  /** The person's words for the code (the Chinese interface's; the locale files hold both). */
  message: string;
  retryable: boolean;
}

export const LAUNCH_ROWS: Readonly<Record<LaunchCode, CodeRow>> = CODE_TABLE.launch;
export const DOOR_ROWS: Readonly<Record<DoorCode, CodeRow & { shown: boolean }>> = CODE_TABLE.door;

export const isLaunchCode = (value: unknown): value is LaunchCode => typeof value === "string" && Object.hasOwn(LAUNCH_ROWS, value);
export const isDoorCode = (value: unknown): value is DoorCode => typeof value === "string" && Object.hasOwn(DOOR_ROWS, value);
export const isFailureCode = (value: unknown): value is FailureCode => isLaunchCode(value) || isDoorCode(value);

// Members of a rejection that are the error's own and not copied from the reply.
const OWN = new Set(["code", "message", "name", "stack", "status"]);

/** A failure with a code of the shared table: a native rejection, or a page's own failure of a door kind. */
export class CodedFailure extends Error {
  readonly code: FailureCode;
  /** The cloud's HTTP status, when the native side relayed a cloud's refusal. */
  readonly status: number | null;
  constructor(code: FailureCode, message: string, more: Record<string, unknown> = {}) {
    super(message);
    this.name = "CodedFailure";
    this.code = code;
    this.status = typeof more.status === "number" ? more.status : null;
    // What the command added beside the code (a launch's "retryable", a terminal's "kind",
    // a download's "cause") stays readable where it was.
    for (const [key, value] of Object.entries(more)) {
      if (!OWN.has(key)) Object.defineProperty(this, key, { value, enumerable: true });
    }
  }
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

/**
 * The error a native call's rejection becomes. A rejection with a code keeps it; one
 * without (a shell plugin's bare text, an older core) is a failure of no more known kind,
 * "FAILED", its text kept as the message.
 */
export function codedFailure(reason: unknown): CodedFailure {
  if (reason instanceof CodedFailure) return reason;
  if (isObject(reason) && isFailureCode(reason.code)) {
    return new CodedFailure(reason.code, typeof reason.message === "string" ? reason.message : "", reason);
  }
  if (reason instanceof Error) return new CodedFailure("FAILED", reason.message);
  if (isObject(reason) && typeof reason.message === "string") return new CodedFailure("FAILED", reason.message, reason);
  return new CodedFailure("FAILED", typeof reason === "string" ? reason : String(reason));
}

/** The code a failure carries, when it carries one of the table's. */
export function failureCodeOf(error: unknown): FailureCode | null {
  const code = isObject(error) || error instanceof Error ? (error as { code?: unknown }).code : undefined;
  return isFailureCode(code) ? code : null;
}

/**
 * Whether the native side's message is its sentence for the person: decided by the code
 * alone. A refusal, something not there or not ready, a signed-out user, a half-done
 * operation and a failure of no more known kind (FAILED: the command's own account of what
 * went wrong) are explained in the native side's words, the code beside them; the door's
 * own codes (a busy lock, an unknown command, a time-out, a cloud call relayed with its
 * status) are worded by their code, and their message stays in the detail.
 */
export function nativeWordsShown(error: unknown): boolean {
  const code = failureCodeOf(error);
  return code !== null && isDoorCode(code) && DOOR_ROWS[code].shown;
}
