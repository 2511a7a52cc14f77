// Launch failures: every way a launch can fail ends as one of a fixed set of codes, each
// with a fixed message for the user and whether trying again can help. A failure that
// carries a code of the table keeps it; any other is placed by the launch rules below
// (its HTTP status, then its text), the one place where the launch reads a failure's words.

// The table is shared with the native side and the command line (native/failure-codes.json).
import { DOOR_ROWS, LAUNCH_ROWS, failureCodeOf, isDoorCode, isLaunchCode, type LaunchCode } from "../native/failure";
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

/** One rule of the launch rules: a status test, and texts of which any one must occur. */
interface LaunchRule {
  code: LaunchCode;
  status?: (status: number) => boolean;
  /** Any one of these in the text; a pair must occur in its order. */
  texts?: readonly (string | readonly [string, string])[];
  /** The texts are looked for in the text, a blank and the failure's own code together. */
  withCode?: boolean;
}

// The rules in their order; the first that matches wins, anything else failed to start.
export const LAUNCH_RULES: readonly LaunchRule[] = [
  { code: "AUTH_EXPIRED", status: (s) => s === 401, texts: ["登录已过期", "退出登录", ["登录身份", "变化"], ["登录身份", "切换"]] },
  { code: "ACCESS_DENIED", status: (s) => s === 403, texts: ["权限不足", "无权", ["没有", "权限"], "授权被拒绝"] },
  { code: "ACCOUNT_NOT_FOUND", status: (s) => s === 404 },
  { code: "REQUEST_THROTTLED", status: (s) => s === 429 },
  { code: "SERVER_UNAVAILABLE", status: (s) => s >= 500 },
  { code: "CREDENTIALS_MISSING", texts: [["缺少", "邮箱"], ["缺少", "密码"], ["未保存", "邮箱"], ["未保存", "密码"]] },
  { code: "SERVER_UNAVAILABLE", texts: ["服务暂时不可用"] },
  { code: "REQUEST_THROTTLED", texts: ["服务暂时繁忙"] },
  { code: "LOGIN_CONFIGURATION_INVALID", texts: ["playbook", "登录配置", "登录信息"] },
  { code: "SNAPSHOT_CONFLICT", texts: ["未上传会话且云端版本已变化", "会话版本冲突", "本地会话与云端快照存在冲突"] },
  {
    code: "ENVIRONMENT_MISMATCH",
    texts: ["归属", "环境", "绑定", "代次", "BROWSER_BINDING", "ENVIRONMENT_", "EXIT_BINDING", "SNAPSHOT_UNTRUSTED"],
    withCode: true,
  },
  { code: "BROWSER_ALREADY_RUNNING", texts: ["请先关闭当前浏览器"] },
  { code: "STARTUP_BUSY", texts: [PROFILE_LAUNCH_BUSY, "正在启动"] },
  {
    code: "NETWORK_UNAVAILABLE",
    texts: ["Failed to fetch", "fetch failed", "NetworkError", "网络", "无法连接", "连接失败", "连接中断", "TimeoutError", "AbortError"],
  },
  { code: "BROWSER_BINARY_UNAVAILABLE", texts: ["暂未发布到", "sha256", "浏览器组件", "浏览器内核"] },
];

function occurs(text: string, wanted: string | readonly [string, string]): boolean {
  if (typeof wanted === "string") return text.includes(wanted);
  const first = text.indexOf(wanted[0]);
  return first >= 0 && text.indexOf(wanted[1], first + wanted[0].length) >= 0;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

/** A text that holds a JSON object (a refusal written as its record), else null. */
function recordIn(text: unknown): Record<string, unknown> | null {
  if (typeof text !== "string" || !text.trimStart().startsWith("{")) return null;
  try {
    const parsed: unknown = JSON.parse(text);
    return isObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

/** The launch code of a failure that carries none of the table: its status, then its words. */
export function launchCodeByRules(text: string, status: number | null, code: string): LaunchCode {
  for (const rule of LAUNCH_RULES) {
    if (status !== null && rule.status?.(status)) return rule.code;
    const against = rule.withCode ? `${text} ${code}` : text;
    if (rule.texts?.some((wanted) => occurs(against, wanted))) return rule.code;
  }
  return "BROWSER_START_FAILED";
}

function launchCodeOf(reason: unknown, depth = 0): LaunchCode {
  if (typeof reason === "string") {
    const record = depth === 0 ? recordIn(reason) : null;
    return record ? launchCodeOf(record, depth + 1) : launchCodeByRules(reason, null, "");
  }
  if (!isObject(reason) && !(reason instanceof Error)) return launchCodeByRules(reason == null ? "" : String(reason), null, "");
  const { code, message, name, status } = reason as { code?: unknown; message?: unknown; name?: unknown; status?: unknown };
  if (isLaunchCode(code)) return code;
  // A rejection whose words are its record written out (an older core's preflight).
  const record = depth === 0 ? recordIn(message) : null;
  if (record) return launchCodeOf(record, depth + 1);
  // An error's kind is read with its message: a cancel or a time-out tells itself only by its name.
  const text = [typeof message === "string" ? message : "", reason instanceof Error && typeof name === "string" ? name : ""].join(" ");
  return launchCodeByRules(text, typeof status === "number" ? status : null, typeof code === "string" ? code : "");
}

/**
 * Turns whatever a launch step threw into a LaunchFailure. The result carries the table's
 * message, never the words of the rejection itself.
 */
export function toLaunchFailure(reason: unknown): LaunchFailure {
  if (reason instanceof LaunchFailure) return reason;
  return new LaunchFailure(launchCodeOf(reason));
}

// The page's own failures whose message is a constant the pages test, not a sentence.
const CONSTANT_MESSAGES: ReadonlySet<string> = new Set([PROFILE_LAUNCH_BUSY, DESKTOP_ONLY]);

/** The words of a code of the shared table (the Chinese interface's, as the command line speaks). */
function codeSentence(code: string): string | null {
  if (isLaunchCode(code)) return LAUNCH_ROWS[code].message;
  if (isDoorCode(code)) return DOOR_ROWS[code].message;
  return null;
}

/**
 * The text of a failure as a command-line report carries it. A launch failure is its name,
 * ": " and the table's fixed message; any other failure is its own sentence (a native
 * rejection's message, as a text rejection would read), never a class name; a failure
 * whose message is only a constant, or that has none, says its code's words.
 */
export function reportText(reason: unknown): string {
  // The command line gets the table's words; where the log lies is the window's hint.
  if (reason instanceof LaunchFailure) return `${reason.name}: ${FAILURE_TABLE[reason.code][0]}`;
  const code = failureCodeOf(reason);
  const message = typeof reason === "string" ? reason : isObject(reason) || reason instanceof Error ? (reason as { message?: unknown }).message : undefined;
  const own = typeof message === "string" ? message.trim() : "";
  if (own !== "" && !CONSTANT_MESSAGES.has(own) && own !== code) return own;
  return (code !== null ? codeSentence(code) : null) ?? DOOR_ROWS.FAILED.message;
}

/** The code a command-line report carries beside its text: the one the window shows; null when the failure has none. */
export function reportCode(reason: unknown): string | null {
  return failureCodeOf(reason);
}
