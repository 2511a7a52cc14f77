// Chat messages as the workspace shows them, built from the gateway's history and its
// streamed "chat" events, and the workspace's small stored settings.
import { getItem, removeItem, setItem } from "../storage";

export interface ChatMessage {
  id: string;
  role: "user" | "assistant" | "error" | "system";
  text: string;
  runId?: string;
  /** Still streaming. */
  streaming?: boolean;
}

/** The text of a message's content: a string, or the text blocks joined. */
export function contentText(content: unknown): string {
  if (typeof content === "string") return content;
  if (Array.isArray(content)) {
    return content
      .map((block) => (typeof block === "string" ? block : block && typeof block === "object" && (block as { type?: unknown }).type === "text" ? String((block as { text?: unknown }).text ?? "") : ""))
      .filter(Boolean)
      .join("\n");
  }
  if (content && typeof content === "object" && typeof (content as { text?: unknown }).text === "string") return (content as { text: string }).text;
  return "";
}

export function historyMessages(payload: unknown): ChatMessage[] {
  const list = Array.isArray(payload) ? payload : (payload as { messages?: unknown })?.messages;
  if (!Array.isArray(list)) return [];
  const out: ChatMessage[] = [];
  list.forEach((raw, index) => {
    if (!raw || typeof raw !== "object") return;
    const entry = raw as { role?: unknown; content?: unknown; id?: unknown; runId?: unknown; text?: unknown };
    const role = entry.role === "user" ? "user" : entry.role === "assistant" ? "assistant" : null;
    if (!role) return;
    const text = contentText(entry.content ?? entry.text);
    if (!text) return;
    out.push({ id: typeof entry.id === "string" ? entry.id : `h${index}`, role, text, runId: typeof entry.runId === "string" ? entry.runId : undefined });
  });
  return out;
}

/** Applies edits {messageId|id, text|content} to the messages they name. */
export function withEdits(messages: ChatMessage[], payload: unknown): ChatMessage[] {
  const list = Array.isArray(payload) ? payload : (payload as { edits?: unknown })?.edits;
  if (!Array.isArray(list) || list.length === 0) return messages;
  const latest = new Map<string, string>();
  for (const raw of list) {
    const edit = raw as { messageId?: unknown; id?: unknown; text?: unknown; content?: unknown };
    const id = typeof edit?.messageId === "string" ? edit.messageId : typeof edit?.id === "string" ? edit.id : null;
    const text = contentText(edit?.text ?? edit?.content);
    if (id && text) latest.set(id, text);
  }
  return messages.map((m) => (latest.has(m.id) ? { ...m, text: latest.get(m.id)! } : m));
}

export interface ChatEvent {
  sessionKey?: string;
  runId?: string;
  seq?: number;
  state?: string;
  message?: { content?: unknown };
  errorMessage?: string;
}

/**
 * The messages after one "chat" event of the shown conversation: a delta replaces the
 * run's reply text, a final ends it (an empty reply goes), an error adds one line per run.
 */
export function applyChatEvent(messages: ChatMessage[], event: ChatEvent): ChatMessage[] {
  const runId = event.runId ?? "";
  const id = `run:${runId}`;
  const index = messages.findIndex((m) => m.id === id);
  const text = contentText(event.message?.content);
  switch (event.state) {
    case "delta": {
      if (index >= 0) return messages.map((m, i) => (i === index ? { ...m, text: text || m.text, streaming: true } : m));
      return [...messages, { id, role: "assistant", text, runId, streaming: true }];
    }
    case "final": {
      const finalText = text || (index >= 0 ? messages[index].text : "");
      if (!finalText) return index >= 0 ? messages.filter((_, i) => i !== index) : messages;
      if (index >= 0) return messages.map((m, i) => (i === index ? { ...m, text: finalText, streaming: false } : m));
      return [...messages, { id, role: "assistant", text: finalText, runId, streaming: false }];
    }
    case "error": {
      const errorId = `run-error:${runId}`;
      if (messages.some((m) => m.id === errorId)) return messages;
      const ended = messages.map((m) => (m.id === id ? { ...m, streaming: false } : m));
      return [...ended, { id: errorId, role: "error", text: event.errorMessage || "error", runId }];
    }
    case "aborted":
      return messages.map((m) => (m.id === id ? { ...m, streaming: false } : m));
    default:
      return messages;
  }
}

// ---- stored settings ----------------------------------------------------------------

export const KEYS = {
  inputHistory: (sessionKey: string) => `openclaw:input-history:${sessionKey}`,
  draft: (sessionKey: string) => `openclaw:draft:${sessionKey}`,
  titles: "openclaw:session-titles",
  pinnedSessions: "openclaw:pinned-sessions",
  think: "openclaw:think",
  defaultThink: "openclaw:default-think",
  activeAgent: "openclaw:active-agent",
  activeModel: "openclaw:active-model",
  activeSoul: "openclaw:active-soul",
  showToolCalls: "openclaw:show-tool-calls",
  activePanel: "openclaw.sidebar.activePanel",
  collapsed: "openclaw.sidebar.collapsed",
  pinnedMessages: (sessionKey: string) => `openclaw:pinned:${sessionKey}`,
  firstDeltaLatency: "openclaw:first-delta-latency",
} as const;

export function readJson<T>(key: string, fallback: T, area: "local" | "session" = "local"): T {
  try {
    const text = getItem(area, key);
    return text === null ? fallback : (JSON.parse(text) as T);
  } catch {
    return fallback;
  }
}

export function writeJson(key: string, value: unknown, area: "local" | "session" = "local"): void {
  setItem(area, key, JSON.stringify(value));
}

export type ThinkLevel = "low" | "medium" | "high";

export function thinkLevel(): ThinkLevel {
  const value = getItem("local", KEYS.think) ?? getItem("local", KEYS.defaultThink);
  return value === "low" || value === "high" || value === "medium" ? value : "medium";
}

export function draftOf(sessionKey: string): string {
  return getItem("local", KEYS.draft(sessionKey)) ?? "";
}

export function storeDraft(sessionKey: string, text: string): void {
  if (text) setItem("local", KEYS.draft(sessionKey), text);
  else removeItem("local", KEYS.draft(sessionKey));
}

/** Keeps the last 50 first-reply latencies of this session. */
export function recordFirstDelta(entry: { runId: string; latencyMs: number; modelId: string | null; ts: number }): void {
  const list = readJson<unknown[]>(KEYS.firstDeltaLatency, [], "session");
  writeJson(KEYS.firstDeltaLatency, [...(Array.isArray(list) ? list : []), entry].slice(-50), "session");
}

/** The conversation as Markdown, for "/export". */
export function exportMarkdown(title: string, messages: ChatMessage[]): string {
  const lines = [`# ${title}`, ""];
  for (const m of messages) {
    if (m.role === "system") continue;
    lines.push(`## ${m.role === "user" ? "User" : m.role === "assistant" ? "Assistant" : "Error"}`, "", m.text, "");
  }
  return lines.join("\n");
}
