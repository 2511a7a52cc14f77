// The workspace's small rules: conversation keys and titles, attachments, slash commands,
// quota shares and the user configuration read from the gateway.

// ---- conversations ----------------------------------------------------------------

export function mainSessionKey(agentId: string): string {
  return `agent:${agentId.toLowerCase()}:main`;
}

export function directSessionKey(agentId: string, uuid: string): string {
  return `agent:${agentId.toLowerCase()}:direct:${uuid}`;
}

/** The agent part of a session key ("agent:<id>:..."), or null. */
export function agentOfSession(sessionKey: string): string | null {
  const match = /^agent:([^:]+):/.exec(sessionKey);
  return match ? match[1] : null;
}

export interface SessionRow {
  key: string;
  label?: string | null;
  displayName?: string | null;
  title?: string | null;
  updatedAt?: number | null;
}

export function sessionTitle(row: SessionRow, localTitles: Record<string, string>): string {
  return row.label || row.displayName || row.title || localTitles[row.key] || "";
}

/** Pinned first, then the most recently updated. */
export function orderSessions<T extends SessionRow>(rows: T[], pinned: string[]): T[] {
  return [...rows].sort((a, b) => {
    const pa = pinned.includes(a.key) ? 0 : 1;
    const pb = pinned.includes(b.key) ? 0 : 1;
    if (pa !== pb) return pa - pb;
    return (b.updatedAt ?? 0) - (a.updatedAt ?? 0);
  });
}

const TITLE_LIMIT = 30;

/** The title of an untitled conversation from its first message; "" when no line fits. */
export function titleFromMessage(message: string): string {
  for (const raw of message.split(/\r?\n/)) {
    if (raw.trimStart().startsWith("```")) continue;
    const line = raw.replace(/^[#>\-* ]+/, "").trim();
    if (!line) continue;
    const chars = Array.from(line);
    return chars.length > TITLE_LIMIT ? chars.slice(0, TITLE_LIMIT).join("") + "…" : line;
  }
  return "";
}

export const TITLE_PROMPT =
  "为下面这段用户和助手的对话生成一个简洁的标题(中文 5-12 字,英文 3-6 词),概括对话主题。只输出标题本身 — 不要引号、不要 emoji、不要解释、不要换行。";

/** Whether a shown conversation's title should be asked of the model. */
export function wantsModelTitle(title: string, sessionKey: string): boolean {
  return title === "" || title === sessionKey || title === "Vorlix Launcher";
}

/** The model's answer as a title: quotes and brackets trimmed, white space collapsed, at most 40 characters. */
export function cleanModelTitle(answer: string): string {
  const trimmed = answer
    .trim()
    .replace(/^["'“”‘’「」『』《》【】()（）[\]{}<>]+/u, "")
    .replace(/["'“”‘’「」『』《》【】()（）[\]{}<>]+$/u, "")
    .replace(/\s+/g, " ")
    .trim();
  return Array.from(trimmed).slice(0, 40).join("");
}

export function clip(text: string, limit: number): string {
  const chars = Array.from(text);
  return chars.length > limit ? chars.slice(0, limit).join("") : text;
}

/** The send failure's own line. */
export function sendFailureText(error: string): string {
  return `发送失败: ${clip(error, 120)}`;
}

export const AGENT_GONE = "当前会话引用的 Agent 已不可用,已自动清理 — 请重新发送以新建会话。";
export const NO_AGENT = "未授权任何 Agent,无法发送消息。请联系主管申请 Agent 权限。";

export function isAgentGone(error: string): boolean {
  return /no longer exists in configuration/i.test(error) || /unknown agent/i.test(error);
}

export const INPUT_HISTORY_LIMIT = 50;

/** The input history with `text` added: newest first, distinct, at most 50. */
export function withHistory(history: string[], text: string): string[] {
  return [text, ...history.filter((entry) => entry !== text)].slice(0, INPUT_HISTORY_LIMIT);
}

// ---- attachments ------------------------------------------------------------------

export const ATTACHMENT_LIMIT_MB = 50;
export const ATTACHMENT_LIMIT_BYTES = ATTACHMENT_LIMIT_MB * 1024 * 1024;
const ACCEPTED_TYPES = new Set(["application/pdf", "text/plain", "text/markdown", "application/json"]);

/** Null when the file may be uploaded, else the reason it is refused. */
export function attachmentRefusal(mime: string, size: number): string | null {
  const type = mime.toLowerCase();
  const media = /^(image|audio|video)\/[\w.+-]+$/.test(type);
  if (!media && !ACCEPTED_TYPES.has(type)) return `不支持的 MIME: ${mime}`;
  if (!(size <= ATTACHMENT_LIMIT_BYTES)) return `超过 ${ATTACHMENT_LIMIT_MB} MB 上限`;
  return null;
}

export const NO_UPLOAD_TOKEN = "server 未返回 token";

// ---- slash commands ----------------------------------------------------------------

export interface SlashCommand {
  name: string;
  args?: string;
  help: string;
  /** Handled on the page; otherwise the text goes to the agent. */
  local: boolean;
  category?: string;
  remote?: boolean;
}

export const BUILT_IN_COMMANDS: SlashCommand[] = [
  { name: "/new", help: "开新会话", local: true },
  { name: "/reset", help: "重置当前会话(发 /reset 给 agent)", local: false },
  { name: "/clear", help: "清空聊天历史 + sessions.reset RPC", local: true },
  { name: "/stop", help: "中止当前响应", local: true },
  { name: "/abort", help: "中止当前响应", local: true },
  { name: "/compact", help: "会话压缩 checkpoint", local: true },
  { name: "/export", help: "导出本会话为 markdown", local: true },
  { name: "/export-session", help: "导出本会话为 markdown", local: true },
  { name: "/model", args: "<name>", help: "切换 LLM 模型", local: true },
  { name: "/think", args: "<low|medium|high>", help: "设置思考等级", local: true },
  { name: "/think low", help: "思考等级:低", local: true },
  { name: "/think medium", help: "思考等级:中", local: true },
  { name: "/think high", help: "思考等级:高", local: true },
  { name: "/fast", help: "使用快速模型", local: true },
  { name: "/verbose", help: "切换详细日志", local: true },
  { name: "/agents", args: "[id]", help: "切换/列出 agents", local: true },
  { name: "/focus", args: "<id>", help: "聚焦到指定 agent", local: true },
  { name: "/unfocus", help: "解除 agent 聚焦", local: true },
  { name: "/kill", args: "<id>", help: "杀掉运行中的 agent", local: true },
  { name: "/steer", args: "<message>", help: "向运行中 agent 发 steering 消息", local: true },
  { name: "/redirect", args: "[id] <message>", help: "中止并以新消息重启", local: true },
  { name: "/help", help: "查看命令帮助", local: true },
  { name: "/commands", help: "查看命令帮助", local: true },
  { name: "/status", help: "显示连接/Agent/sessionKey/think", local: true },
  { name: "/usage", help: "查看 token / 成本用量", local: true },
  { name: "/trace", help: "跳转到日志视图", local: true },
  { name: "/tools", help: "列出可用工具", local: false },
  { name: "/skill", args: "<id> [args...]", help: "提示 LLM 使用某个 skill", local: false },
  { name: "/tts", help: "语音输出最后一条消息", local: false },
];

const REMOTE_CATEGORIES = new Set(["session", "model", "agents"]);

interface RemoteCommand {
  name?: unknown;
  description?: unknown;
  category?: unknown;
  handledLocally?: unknown;
  local?: unknown;
}

/** The built-in list with the agent's own text commands added; a remote one never replaces a built-in one. */
export function withRemoteCommands(builtIn: SlashCommand[], payload: unknown): SlashCommand[] {
  const list = Array.isArray(payload) ? payload : Array.isArray((payload as { commands?: unknown })?.commands) ? (payload as { commands: unknown[] }).commands : [];
  const taken = new Set(builtIn.map((c) => c.name));
  const added: SlashCommand[] = [];
  for (const entry of list as RemoteCommand[]) {
    if (!entry || typeof entry.name !== "string" || !entry.name.trim()) continue;
    const name = entry.name.startsWith("/") ? entry.name : `/${entry.name}`;
    if (taken.has(name)) continue;
    taken.add(name);
    const category = typeof entry.category === "string" && REMOTE_CATEGORIES.has(entry.category) ? entry.category : "tools";
    added.push({
      name,
      help: typeof entry.description === "string" && entry.description ? entry.description : entry.name,
      local: entry.handledLocally === true || entry.local === true,
      category,
      remote: true,
    });
  }
  return [...builtIn.filter((c) => !c.remote), ...added];
}

/** The commands offered for what was typed ("/" and what follows, up to the first blank). */
export function matchingCommands(commands: SlashCommand[], typed: string): SlashCommand[] {
  if (!typed.startsWith("/")) return [];
  const lowered = typed.toLowerCase();
  return commands.filter((c) => c.name.toLowerCase().startsWith(lowered));
}

/** The command a slash text names: its longest matching name ("/think high" before "/think"). */
export function commandOf(commands: SlashCommand[], text: string): { command: SlashCommand; rest: string } | null {
  const trimmed = text.trim();
  let best: SlashCommand | null = null;
  for (const c of commands) {
    if (trimmed === c.name || trimmed.startsWith(c.name + " ")) {
      if (!best || c.name.length > best.name.length) best = c;
    }
  }
  return best ? { command: best, rest: trimmed.slice(best.name.length).trim() } : null;
}

// ---- quota -------------------------------------------------------------------------

export interface Quota {
  dailyTokenUsed: number;
  dailyTokenLimit: number;
  perUserDailyUsed: number;
  perUserDailyLimit: number;
  resetAt: string | number | null;
}

export function share(used: number, limit: number): number {
  if (!(limit > 0) || !Number.isFinite(used)) return 0;
  return Math.min(Math.max(used / limit, 0), 1.5);
}

export type QuotaLevel = "ok" | "warning" | "critical";

export function quotaLevel(value: number): QuotaLevel {
  if (value >= 0.95) return "critical";
  if (value >= 0.8) return "warning";
  return "ok";
}

export function resetText(resetAt: string | number | null, now: number): string {
  const at = typeof resetAt === "number" ? resetAt : resetAt ? Date.parse(resetAt) : NaN;
  const minutes = Number.isFinite(at) ? Math.max(0, Math.floor((at - now) / 60_000)) : 0;
  if (minutes >= 60) return `${Math.floor(minutes / 60)}h ${minutes % 60}m 后重置`;
  return `${minutes}m 后重置`;
}

/** The input's quota line when either share is critical, else null. */
export function quotaNotice(quota: Quota, now: number): string | null {
  const personal = share(quota.perUserDailyUsed, quota.perUserDailyLimit);
  const enterprise = share(quota.dailyTokenUsed, quota.dailyTokenLimit);
  const personalCritical = quotaLevel(personal) === "critical";
  if (!personalCritical && quotaLevel(enterprise) !== "critical") return null;
  const [value, whose] = personalCritical ? [personal, "(个人配额)"] : [enterprise, "(企业总额)"];
  return `今日 LLM 用量已达 ${Math.round(value * 100)}% ${whose} · ${resetText(quota.resetAt, now)}`;
}

// ---- user configuration ------------------------------------------------------------

export interface SkillEntry {
  id: string;
  name: string;
  enabled: boolean;
}

interface RawSkill {
  skillKey?: unknown;
  name?: unknown;
  disabled?: unknown;
  eligible?: unknown;
  blockedByAllowlist?: unknown;
  blockedByAgentFilter?: unknown;
  userInvocable?: unknown;
}

/** Skills a user may call: not blocked by an agent filter or an allow list, and invocable by users. */
export function usableSkills(payload: unknown): SkillEntry[] {
  const list = Array.isArray(payload) ? payload : (payload as { skills?: unknown })?.skills;
  if (!Array.isArray(list)) return [];
  return (list as RawSkill[])
    .filter((s) => s && typeof s.skillKey === "string" && s.blockedByAllowlist !== true && s.blockedByAgentFilter !== true && s.userInvocable !== false)
    .map((s) => ({ id: s.skillKey as string, name: typeof s.name === "string" ? s.name : (s.skillKey as string), enabled: s.disabled !== true && s.eligible !== false }));
}

export function listOf<T = Record<string, unknown>>(payload: unknown, field: string): T[] {
  if (Array.isArray(payload)) return payload as T[];
  const inner = (payload as Record<string, unknown> | null)?.[field];
  return Array.isArray(inner) ? (inner as T[]) : [];
}

/** Scopes and roles carried in the gateway token's payload, when it is a JWT. */
export function tokenRights(token: string): { scopes: string[]; roles: string[] } {
  const part = token.split(".")[1];
  if (!part) return { scopes: [], roles: [] };
  try {
    const json = JSON.parse(atob(part.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (part.length % 4)) % 4))) as { scopes?: unknown; roles?: unknown };
    const strings = (value: unknown) => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : typeof value === "string" ? value.split(/[\s,]+/).filter(Boolean) : []);
    return { scopes: strings(json.scopes), roles: strings(json.roles) };
  } catch {
    return { scopes: [], roles: [] };
  }
}
