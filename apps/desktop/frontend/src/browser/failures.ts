// Launch failures: every way a launch can fail ends as one of a fixed set of codes, each
// with a fixed message for the user and whether trying again can help. A failure that
// arrives without a code (the page's own calls, other commands) is sorted by what it says.

// The table is shared with the native side, which sends each launch failure with one of
// its codes beside the launch's own sentence: the page decides by the code alone.
import FAILURE_CODES from "./failure-codes.json";
import { LOG_FILE_PATH } from "../native/pageLog";

export type FailureCode = keyof typeof FAILURE_CODES;

export const FAILURE_TABLE: Readonly<Record<FailureCode, readonly [string, boolean]>> = Object.fromEntries(
  Object.entries(FAILURE_CODES).map(([code, { message, retryable }]) => [code, [message, retryable] as const]),
) as Record<FailureCode, readonly [string, boolean]>;

const isCode = (value: unknown): value is FailureCode => typeof value === "string" && Object.hasOwn(FAILURE_TABLE, value);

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

/** Thrown by a second launch of a profile inside the busy window; pages tell it by its text. */
export const PROFILE_LAUNCH_BUSY = "PROFILE_LAUNCH_BUSY";
export const DESKTOP_ONLY = "DESKTOP_ONLY";

const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

function parsedObject(text: string): Record<string, unknown> | null {
  const trimmed = text.trim();
  if (!trimmed.startsWith("{")) return null;
  try {
    const value: unknown = JSON.parse(trimmed);
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

// `first` then (later in the text) one of `then`.
function inOrder(text: string, first: string, then: readonly string[]): boolean {
  const at = text.indexOf(first);
  if (at < 0) return false;
  const rest = text.slice(at + first.length);
  return then.some((word) => rest.includes(word));
}

const anyOf = (text: string, words: readonly string[]) => words.some((word) => text.includes(word));

function byText(text: string, status: number | null, code: string): FailureCode {
  if (status === 401 || anyOf(text, ["登录已过期", "退出登录"]) || inOrder(text, "登录身份", ["变化"]) || inOrder(text, "登录身份", ["切换"])) {
    return "AUTH_EXPIRED";
  }
  if (status === 403 || anyOf(text, ["权限不足", "无权", "授权被拒绝"]) || inOrder(text, "没有", ["权限"])) return "ACCESS_DENIED";
  if (status === 404) return "ACCOUNT_NOT_FOUND";
  if (status === 429) return "REQUEST_THROTTLED";
  if (status !== null && status >= 500) return "SERVER_UNAVAILABLE";
  if (inOrder(text, "缺少", ["邮箱", "密码"]) || inOrder(text, "未保存", ["邮箱", "密码"])) return "CREDENTIALS_MISSING";
  if (text.includes("服务暂时不可用")) return "SERVER_UNAVAILABLE";
  if (text.includes("服务暂时繁忙")) return "REQUEST_THROTTLED";
  if (anyOf(text, ["playbook", "登录配置", "登录信息"])) return "LOGIN_CONFIGURATION_INVALID";
  if (anyOf(text, ["未上传会话且云端版本已变化", "会话版本冲突", "本地会话与云端快照存在冲突"])) return "SNAPSHOT_CONFLICT";
  if (anyOf(`${text} ${code}`, ["归属", "环境", "绑定", "代次", "BROWSER_BINDING", "ENVIRONMENT_", "EXIT_BINDING", "SNAPSHOT_UNTRUSTED"])) {
    return "ENVIRONMENT_MISMATCH";
  }
  if (text.includes("请先关闭当前浏览器")) return "BROWSER_ALREADY_RUNNING";
  if (anyOf(text, [PROFILE_LAUNCH_BUSY, "正在启动"])) return "STARTUP_BUSY";
  if (anyOf(text, ["Failed to fetch", "fetch failed", "NetworkError", "网络", "无法连接", "连接失败", "连接中断", "TimeoutError", "AbortError"])) {
    return "NETWORK_UNAVAILABLE";
  }
  if (anyOf(text, ["暂未发布到", "sha256", "浏览器组件", "浏览器内核"])) return "BROWSER_BINARY_UNAVAILABLE";
  return "BROWSER_START_FAILED";
}

/**
 * Turns whatever a launch step threw into a LaunchFailure. The result carries the table's
 * message, never the words of the rejection itself.
 */
export function toLaunchFailure(reason: unknown): LaunchFailure {
  if (reason instanceof LaunchFailure) return reason;
  let value: unknown = reason;
  if (typeof value === "string") value = parsedObject(value) ?? value;
  if (isObject(value) && isCode(value.code)) return new LaunchFailure(value.code);
  let text = "";
  let status: number | null = null;
  let code = "";
  if (typeof value === "string") {
    text = value;
  } else if (isObject(value) || value instanceof Error) {
    const record = value as Record<string, unknown>;
    text = typeof record.message === "string" ? record.message : "";
    // A DOMException's name is its kind ("AbortError", "TimeoutError"), not in its message.
    if (value instanceof Error && value.name && value.name !== "Error") text = `${text} ${value.name}`;
    if (typeof record.status === "number") status = record.status;
    if (typeof record.code === "string") code = record.code;
  } else if (value !== undefined && value !== null) {
    text = String(value);
  }
  return new LaunchFailure(byText(text, status, code));
}

/** The text of a failure as a command-line report carries it: name, ": " and message. */
export function reportText(reason: unknown): string {
  // The command line gets the table's words; where the log lies is the window's hint.
  if (reason instanceof LaunchFailure) return `${reason.name}: ${FAILURE_TABLE[reason.code][0]}`;
  if (reason instanceof Error) return `${reason.name}: ${reason.message}`;
  if (isObject(reason) && typeof reason.message === "string") {
    return typeof reason.name === "string" ? `${reason.name}: ${reason.message}` : reason.message;
  }
  return String(reason);
}
