// Launch failures: every way a launch can fail ends as one of a fixed set of codes, each
// with a fixed message for the user and whether trying again can help.

import { LOG_FILE_PATH } from "../native/pageLog";

export const FAILURE_TABLE = {
  CREDENTIALS_MISSING: ["此账号缺少登录邮箱或密码，请在账号设置中补充后再启动", false],
  LOGIN_CONFIGURATION_INVALID: ["账号登录配置不完整，请检查登录方式和站点配置", false],
  AUTH_EXPIRED: ["客户端登录已过期，请重新登录客户端后再启动", false],
  ACCESS_DENIED: ["当前用户没有此账号的浏览器使用权限，请联系管理员授权", false],
  ACCOUNT_NOT_FOUND: ["账号或浏览器环境已不存在，请刷新账号列表", false],
  ENVIRONMENT_MISMATCH: ["浏览器环境与账号不匹配，请核对环境绑定后再启动", false],
  NETWORK_UNAVAILABLE: ["网络连接失败，请检查网络后再启动", true],
  SERVER_UNAVAILABLE: ["服务器暂时不可用，请稍后再启动", true],
  REQUEST_THROTTLED: ["登录检查暂时繁忙，请稍后重试", true],
  STARTUP_BUSY: ["此账号正在启动，请等待当前启动完成", true],
  BROWSER_ALREADY_RUNNING: ["请先关闭当前浏览器，再启动临时模式", false],
  BROWSER_BINARY_UNAVAILABLE: ["浏览器组件尚未就绪，请检查下载或更新后重试", true],
  BROWSER_START_FAILED: ["浏览器启动失败，请重试；若重复发生请查看诊断日志", true],
  RUNTIME_UPGRADE_REQUIRED: ["客户端与服务器版本不兼容，请更新客户端或联系管理员检查服务器", false],
  ACCOUNT_HANDOFF_PENDING: ["旧会话仍有未同步内容，请在原设备完成同步后再启动", false],
  ACCOUNT_SYNC_PAUSED: ["管理员已暂停此账号同步，请联系管理员确认", false],
  COOKIE_COMMIT_CONFLICT: ["云端会话已更新，本机未上传内容已保留，请在会话同步中心处理冲突", false],
  SNAPSHOT_CONFLICT: ["云端会话版本已变化，本机数据已保留，请在会话同步中心处理", false],
} as const satisfies Record<string, readonly [string, boolean]>;

export type FailureCode = keyof typeof FAILURE_TABLE;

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
