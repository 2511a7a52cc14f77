// The AI workspace on a running gateway: conversations, chat with its outgoing queue,
// attachments, slash commands and quota, the approvals, schedules, usage and settings
// views, and the sidebar's skills and files panels.
import { ActionIcon, Alert, Badge, Button, Group, Loader, Stack, Text, Textarea, Tooltip } from "@mantine/core";
import { IconLayoutSidebarLeftCollapse, IconPaperclip, IconPin, IconPinnedOff, IconPlus, IconSend } from "@tabler/icons-react";
import i18next from "i18next";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "../../api/toast";
import { CLOUD_ORIGIN } from "../../config";
import { GatewayClient, type GatewayStatus } from "../../ai/gatewayClient";
import { gatewayFailureText, queuedFailureText, runFailureText } from "../../ai/failureWords";
import { loadDeviceIdentity } from "../../ai/identity";
import { webViewEnvironment, type GatewayEndpoint } from "../../ai/protocol";
import { timelineLine, timelineStep, type TimelineStep } from "../../ai/timelineWords";
import { OutgoingQueue, type QueueItem } from "../../ai/queue";
import {
  AGENT_GONE,
  BUILT_IN_COMMANDS,
  NO_AGENT,
  NO_UPLOAD_TOKEN,
  TITLE_PROMPT,
  agentOfSession,
  attachmentRefusal,
  cleanModelTitle,
  clip,
  commandOf,
  directSessionKey,
  isAgentGone,
  listOf,
  mainSessionKey,
  matchingCommands,
  orderSessions,
  quotaNotice,
  sendFailureText,
  sessionTitle,
  titleFromMessage,
  wantsModelTitle,
  withHistory,
  withRemoteCommands,
  type Quota,
  type SessionRow,
  type SlashCommand,
} from "../../ai/rules";
import { EMPTY_CONFIG, followUserConfig, type UserConfig } from "../../ai/userConfig";
import {
  KEYS,
  applyChatEvent,
  draftOf,
  exportMarkdown,
  historyMessages,
  readJson,
  recordFirstDelta,
  storeDraft,
  thinkLevel,
  withEdits,
  writeJson,
  type ChatEvent,
  type ChatMessage,
  type ThinkLevel,
} from "../../ai/chat";
import { ChatMarkdown } from "../../ai/Markdown";
import { noticeText } from "../../ai/views";
import { getItem, setItem } from "../../storage";
import { FilesPanel } from "./FilesPanel";
import { SkillStore } from "./SkillStore";
import { ApprovalsView } from "./ApprovalsView";
import { SchedulesView } from "./SchedulesView";
import { SettingsView } from "./SettingsView";
import { UsageView } from "./UsageView";
import type { PageContext } from "./SellerAiSpace";

type Panel = "conversation" | "skills" | "files";
type View = "chat" | "approvals" | "schedules" | "usage" | "settings";

/** The workspace's views; their names are "workspace.views.<view>". */
const VIEWS: View[] = ["chat", "approvals", "schedules", "usage", "settings"];

interface Upload {
  name: string;
  token?: string;
  failed?: string;
}

const QUEUE_TICK_MS = 3000;
const QUOTA_TICK_MS = 60_000;

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Translate = (key: string, options?: any) => string;

/** The link's state in the person's words (the state itself stays on the badge as data-status). */
function statusLabel(translate: unknown, status: GatewayStatus): string {
  const t = translate as Translate;
  switch (status) {
    case "open":
      return t("workspace.status.open");
    case "connecting":
      return t("workspace.status.connecting");
    case "reconnecting":
      return t("workspace.status.reconnecting");
    case "error":
      return t("workspace.status.error");
    default:
      return t("workspace.status.closed");
  }
}

/** A thinking level in the person's words. */
function thinkLabel(translate: unknown, level: ThinkLevel): string {
  const t = translate as Translate;
  if (level === "low") return t("workspace.think.low");
  if (level === "high") return t("workspace.think.high");
  return t("workspace.think.medium");
}

/** A failure as the person reads it (the protocol's text stays in the log). */
const failureWords = (error: unknown) => gatewayFailureText(error, i18next.t);

function readBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? "");
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });
}

function storedPanel(): Panel {
  const value = getItem("local", KEYS.activePanel);
  return value === "skills" || value === "files" ? value : "conversation";
}

export function Workspace({ endpoint, context }: { endpoint: GatewayEndpoint; context: PageContext }) {
  const { t } = useTranslation("openclaw");
  const client = useMemo(
    () =>
      new GatewayClient({
        endpoint,
        identity: () => loadDeviceIdentity(),
        environment: () => webViewEnvironment(),
      }),
    [endpoint],
  );
  const queue = useMemo(() => new OutgoingQueue(), []);
  const [status, setStatus] = useState<GatewayStatus>(client.status);
  const [config, setConfig] = useState<UserConfig>(EMPTY_CONFIG);
  const [sessions, setSessions] = useState<SessionRow[] | null>(null);
  const [sessionsError, setSessionsError] = useState<string | null>(null);
  const [pinned, setPinned] = useState<string[]>(() => readJson<string[]>(KEYS.pinnedSessions, []));
  const [view, setView] = useState<View>("chat");
  const [focusLogs, setFocusLogs] = useState(0);
  const [current, setCurrent] = useState<string | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [input, setInput] = useState("");
  const [queued, setQueued] = useState<QueueItem[]>([]);
  const [dead, setDead] = useState<QueueItem[]>([]);
  const [uploads, setUploads] = useState<Upload[]>([]);
  const [quota, setQuota] = useState<Quota | null>(null);
  const [commands, setCommands] = useState<SlashCommand[]>(BUILT_IN_COMMANDS);
  const [panel, setPanel] = useState<Panel>(storedPanel);
  const [collapsed, setCollapsed] = useState(getItem("local", KEYS.collapsed) === "1");
  const [titles, setTitles] = useState<Record<string, string>>(() => readJson(KEYS.titles, {}));
  const [notice, setNotice] = useState<string | null>(null);
  const [tools, setTools] = useState<Record<string, TimelineStep[]>>({});
  const [sending, setSending] = useState(false);
  const currentRef = useRef(current);
  currentRef.current = current;
  // A conversation opened by sending into it keeps what was shown meanwhile.
  const adopted = useRef<string | null>(null);
  const show = useCallback((key: string | null, adopt = false) => {
    currentRef.current = key;
    adopted.current = adopt ? key : null;
    setCurrent(key);
  }, []);
  const configRef = useRef(config);
  configRef.current = config;
  const sentAt = useRef(new Map<string, number>());
  const titled = useRef(new Set<string>());
  const fileInput = useRef<HTMLInputElement>(null);
  const [activeAgent, setActiveAgent] = useState<string | null>(() => getItem("local", KEYS.activeAgent));
  const activeModel = getItem("local", KEYS.activeModel);
  const showTools = getItem("local", KEYS.showToolCalls) !== "false";

  // The connection lives as long as the workspace.
  useEffect(() => {
    const offStatus = client.onStatus(setStatus);
    const offConfig = followUserConfig(client, endpoint.token, setConfig);
    client.start();
    return () => {
      offStatus();
      offConfig();
      client.close();
    };
  }, [client, endpoint.token]);

  const loadSessions = useCallback(() => {
    client.call("sessions.list", {}).then(
      (payload) => {
        setSessions(listOf<SessionRow>(payload, "sessions").filter((s) => s && typeof s.key === "string"));
        setSessionsError(null);
      },
      // The list keeps what it showed.
      (error: unknown) => setSessionsError(failureWords(error)),
    );
  }, [client]);

  useEffect(() => client.onConnect(loadSessions), [client, loadSessions]);

  // Events of the gateway.
  useEffect(() => {
    const offs = [
      client.subscribe("chat", (payload) => {
        const event = payload as ChatEvent;
        if (!event || event.sessionKey !== currentRef.current) return;
        // The run's own error text is for whoever looks into it; the line shows the person's words.
        if (event.state === "error") console.warn("[ai] run failed:", event.errorMessage ?? "");
        if (event.state === "delta" && event.runId) {
          const started = sentAt.current.get(event.sessionKey);
          if (started !== undefined && event.message?.content) {
            sentAt.current.delete(event.sessionKey);
            recordFirstDelta({ runId: event.runId, latencyMs: Date.now() - started, modelId: getItem("local", KEYS.activeModel), ts: Date.now() });
          }
        }
        setMessages((list) => applyChatEvent(list, event));
      }),
      client.subscribe("agent", (payload) => {
        const event = payload as { runId?: string; sessionKey?: string; stream?: unknown; data?: { name?: unknown; phase?: unknown; tool?: unknown } };
        if (!event?.runId || (event.sessionKey && event.sessionKey !== currentRef.current)) return;
        const step = timelineStep(event);
        if (step) setTools((all) => ({ ...all, [event.runId!]: [...(all[event.runId!] ?? []), step] }));
      }),
      client.subscribe("message.edited", (payload) => {
        const edit = payload as { sessionKey?: string };
        if (edit?.sessionKey !== currentRef.current) return;
        setMessages((list) => withEdits(list, [payload]));
      }),
      client.subscribe("sessions.changed", () => loadSessions()),
      ...["shutdown", "update.available"].map((name) =>
        client.subscribe(name, (payload) => {
          const line = noticeText(name, payload, Date.now(), i18next.t);
          if (line) setNotice(line);
        }),
      ),
    ];
    return () => offs.forEach((off) => off());
  }, [client, loadSessions]);

  // Quota, at once and every minute while open.
  useEffect(() => {
    if (status !== "open") return;
    const ask = () => client.call<Quota>("quota.me").then(setQuota, () => undefined);
    ask();
    const timer = setInterval(ask, QUOTA_TICK_MS);
    return () => clearInterval(timer);
  }, [client, status]);

  // The agent's own slash commands.
  useEffect(() => {
    if (status !== "open") return;
    const agentId = activeAgent && config.agents.some((a) => a.id === activeAgent) ? activeAgent : null;
    if (!agentId) return;
    client.call("commands.list", { agentId, includeArgs: true, scope: "text" }).then(
      (payload) => setCommands((list) => withRemoteCommands(list, payload)),
      () => undefined,
    );
  }, [client, status, activeAgent, config.agents]);

  // The queue of the shown conversation.
  const readQueue = useCallback(() => {
    const key = currentRef.current;
    setQueued(key ? queue.items(key) : []);
    setDead(key ? queue.deadLetters(key) : []);
  }, [queue]);
  useEffect(() => queue.onChange(readQueue), [queue, readQueue]);
  useEffect(readQueue, [current, readQueue]);

  const drain = useCallback(() => {
    const key = currentRef.current;
    if (!key || client.status !== "open") return;
    void queue.drain(key, async (item) => {
      await client.call("chat.send", { sessionKey: item.sessionKey, message: item.message, deliver: false, idempotencyKey: item.idempotencyKey });
      if (currentRef.current === item.sessionKey) {
        setMessages((list) => [...list, { id: item.id, role: "user", text: item.message }]);
        sentAt.current.set(item.sessionKey, Date.now());
      }
    });
  }, [client, queue]);
  useEffect(() => client.onConnect(drain), [client, drain]);
  useEffect(() => {
    if (!current) return;
    const timer = setInterval(drain, QUEUE_TICK_MS);
    return () => clearInterval(timer);
  }, [current, drain]);

  // Opening a conversation: its history with the edits applied, and its draft.
  useEffect(() => {
    const keep = adopted.current === current;
    if (!keep) {
      setMessages([]);
      setTools({});
    }
    if (!current) return;
    if (!keep) setInput(draftOf(current));
    if (status !== "open") return;
    let live = true;
    void (async () => {
      try {
        const history = withEdits(
          historyMessages(await client.call("chat.history", { sessionKey: current, limit: 200 })),
          await client.call("chat.message-edits.list", { sessionKey: current }).catch(() => null),
        );
        // What was shown before the history came stays after it, unless the history holds it.
        if (live) setMessages((shown) => [...history, ...shown.filter((m) => !history.some((h) => h.id === m.id || (h.role === m.role && h.text === m.text)))]);
      } catch (error) {
        if (live) setMessages([{ id: "history-error", role: "error", text: failureWords(error) }]);
      }
    })();
    return () => {
      live = false;
    };
  }, [client, current, status]);

  const titleOf = useCallback(
    (key: string) => {
      const row = sessions?.find((s) => s.key === key);
      return row ? sessionTitle(row, titles) : titles[key] ?? "";
    },
    [sessions, titles],
  );

  const keepTitle = useCallback(
    (key: string, title: string) => {
      setTitles((all) => {
        const next = { ...all, [key]: title };
        writeJson(KEYS.titles, next);
        return next;
      });
      client.call("sessions.patch", { key, label: title }).catch(() => undefined);
    },
    [client],
  );

  // A title from the model, once per conversation and visit.
  useEffect(() => {
    if (!current || !context.token || !activeModel || titled.current.has(current)) return;
    if (!wantsModelTitle(titleOf(current), current)) return;
    const user = messages.find((m) => m.role === "user");
    const reply = messages.find((m) => m.role === "assistant" && !m.streaming && m.text);
    if (!user || !reply) return;
    titled.current.add(current);
    const key = current;
    void fetch(`${CLOUD_ORIGIN}/api/v1/platform/llm/openai/v1/chat/completions`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${context.token}` },
      body: JSON.stringify({
        model: activeModel,
        messages: [
          { role: "system", content: TITLE_PROMPT },
          { role: "user", content: `用户:${clip(user.text, 800)}助手:${clip(reply.text, 800)}` },
        ],
        max_tokens: 40,
        temperature: 0.3,
        stream: false,
      }),
    })
      .then((response) => (response.ok ? response.json() : null))
      .then((answer: { choices?: { message?: { content?: string } }[] } | null) => {
        const title = cleanModelTitle(answer?.choices?.[0]?.message?.content ?? "");
        if (title) keepTitle(key, title);
      })
      .catch(() => undefined);
  }, [current, messages, context.token, activeModel, titleOf, keepTitle]);

  const chooseAgent = useCallback((id: string | null) => {
    setActiveAgent(id);
    if (id) setItem("local", KEYS.activeAgent, id);
  }, []);

  // An agent added from the store with "open" becomes the chosen one, at its main conversation.
  useEffect(() => {
    const opened = (event: Event) => {
      const agentId = (event as CustomEvent<{ agentId?: unknown }>).detail?.agentId;
      if (typeof agentId !== "string" || !agentId) return;
      chooseAgent(agentId);
      show(mainSessionKey(agentId));
      setView("chat");
    };
    window.addEventListener("openclaw:agent-added", opened);
    return () => window.removeEventListener("openclaw:agent-added", opened);
  }, [chooseAgent, show]);

  const systemLine = (text: string) => setMessages((list) => [...list, { id: `sys-${Date.now()}-${list.length}`, role: "system", text }]);

  const newConversation = (agentId?: string | null) => {
    const agent = agentId ?? activeAgent ?? config.agents[0]?.id ?? null;
    if (!agent) {
      toast(NO_AGENT, "error");
      return null;
    }
    const key = directSessionKey(agent, crypto.randomUUID());
    show(key);
    return key;
  };

  /** The conversation a message goes to, or null (told to the user). */
  const conversationFor = async (): Promise<string | null> => {
    const agents = configRef.current.agents;
    const agentOfCurrent = current ? agentOfSession(current) : null;
    if (current && agentOfCurrent && agents.some((a) => a.id.toLowerCase() === agentOfCurrent)) return current;
    const agent = (activeAgent && agents.some((a) => a.id === activeAgent) ? activeAgent : null) ?? agents[0]?.id ?? null;
    if (!agent) {
      toast(NO_AGENT, "error");
      return null;
    }
    const key = mainSessionKey(agent);
    show(key, true);
    if (activeModel) await client.call("sessions.patch", { key, model: activeModel }).catch(() => undefined);
    return key;
  };

  const runLocalCommand = async (command: SlashCommand, rest: string): Promise<void> => {
    const key = current;
    switch (command.name) {
      case "/new":
        newConversation();
        return;
      case "/clear":
        setMessages([]);
        if (key) await client.call("sessions.reset", { key }).catch((e) => systemLine(failureWords(e)));
        return;
      case "/stop":
      case "/abort":
        if (key) await client.call("chat.abort", { sessionKey: key }).catch((e) => systemLine(failureWords(e)));
        return;
      case "/compact":
        if (key) await client.call("sessions.compact", { key }).then(() => systemLine(t("workspace.lines.compacted")), (e) => systemLine(failureWords(e)));
        return;
      case "/export":
      case "/export-session": {
        if (!key) return;
        const blob = new Blob([exportMarkdown(titleOf(key) || key, messages)], { type: "text/markdown" });
        const link = document.createElement("a");
        link.href = URL.createObjectURL(blob);
        link.download = `${(titleOf(key) || "session").replace(/[\\/:*?"<>|]+/g, "_")}.md`;
        link.click();
        URL.revokeObjectURL(link.href);
        return;
      }
      case "/model":
        if (!rest) return systemLine(config.models.map((m) => m.id).join(", ") || "-");
        setItem("local", KEYS.activeModel, rest);
        if (key) await client.call("sessions.patch", { key, model: rest }).catch((e) => systemLine(failureWords(e)));
        return;
      case "/think":
        if (rest === "low" || rest === "medium" || rest === "high") setItem("local", KEYS.think, rest);
        return systemLine(t("workspace.lines.think", { level: thinkLabel(t, thinkLevel()) }));
      case "/think low":
      case "/think medium":
      case "/think high":
        setItem("local", KEYS.think, command.name.slice("/think ".length));
        return systemLine(t("workspace.lines.think", { level: thinkLabel(t, thinkLevel()) }));
      case "/fast":
        if (key) await client.call("sessions.patch", { key, fastMode: true }).catch((e) => systemLine(failureWords(e)));
        return;
      case "/verbose":
        setItem("local", KEYS.showToolCalls, showTools ? "false" : "true");
        return systemLine(showTools ? t("workspace.lines.toolCallsHidden") : t("workspace.lines.toolCallsShown"));
      case "/agents":
        if (rest) return chooseAgent(rest);
        return systemLine(config.agents.map((a) => a.id).join(", ") || "-");
      case "/focus":
        if (rest) chooseAgent(rest);
        return;
      case "/unfocus":
        setActiveAgent(null);
        return;
      case "/kill":
        if (rest) await client.call("chat.abort", { sessionKey: mainSessionKey(rest) }).catch((e) => systemLine(failureWords(e)));
        return;
      case "/steer":
        if (key && rest) await client.call("sessions.steer", { key, message: rest }).catch((e) => systemLine(failureWords(e)));
        return;
      case "/redirect": {
        if (!key || !rest) return;
        await client.call("chat.abort", { sessionKey: key }).catch(() => undefined);
        const [first, ...others] = rest.split(/\s+/);
        if (others.length > 0 && config.agents.some((a) => a.id === first)) {
          chooseAgent(first);
          await send(others.join(" "));
        } else {
          await send(rest);
        }
        return;
      }
      case "/help":
      case "/commands":
        return systemLine(commands.map((c) => `${c.name}${c.args ? ` ${c.args}` : ""} — ${c.help}`).join("\n"));
      case "/status":
        return systemLine(
          t("workspace.lines.status", { link: statusLabel(t, status), agent: activeAgent ?? "-", session: key ?? "-", think: thinkLabel(t, thinkLevel()) }),
        );
      case "/usage":
        setView("usage");
        return;
      case "/trace":
        setView("usage");
        setFocusLogs((n) => n + 1);
        return;
      default:
        return;
    }
  };

  const send = async (text: string): Promise<void> => {
    if (text.startsWith("/")) {
      const found = commandOf(commands, text);
      if (found?.command.local) {
        setInput("");
        if (current) storeDraft(current, "");
        await runLocalCommand(found.command, found.rest);
        return;
      }
    }
    if (status !== "open") {
      if (!current) return;
      if (queue.enqueue(current, text)) {
        setInput("");
        storeDraft(current, "");
      }
      return;
    }
    const key = await conversationFor();
    if (!key) return;
    const id = `u-${Date.now()}`;
    const tokens = uploads.filter((u) => u.token).map((u) => u.token!);
    const firstMessage = !titleOf(key) && !messages.some((m) => m.role === "user");
    setMessages((list) => [...list, { id, role: "user", text }]);
    setInput("");
    storeDraft(key, "");
    writeJson(KEYS.inputHistory(key), withHistory(readJson<string[]>(KEYS.inputHistory(key), []), text));
    setSending(true);
    try {
      sentAt.current.set(key, Date.now());
      await client.call("chat.send", {
        sessionKey: key,
        message: text,
        deliver: false,
        idempotencyKey: crypto.randomUUID(),
        ...(tokens.length ? { attachments: tokens } : {}),
      });
      setUploads([]);
      if (firstMessage) {
        const title = titleFromMessage(text);
        if (title) keepTitle(key, title);
      }
    } catch (error) {
      const text2 = errorMessage(error);
      setMessages((list) => list.filter((m) => m.id !== id));
      setInput(text);
      if (isAgentGone(text2)) {
        toast(AGENT_GONE, "error");
        show(null);
        setSessions((list) => list?.filter((s) => s.key !== key) ?? list);
      } else {
        toast(sendFailureText(failureWords(error)), "error");
      }
    } finally {
      setSending(false);
    }
  };

  const attach = async (files: FileList | null) => {
    for (const file of Array.from(files ?? [])) {
      const refusal = attachmentRefusal(file.type, file.size);
      if (refusal) {
        setUploads((list) => [...list, { name: file.name, failed: refusal }]);
        continue;
      }
      try {
        const reply = await client.call<{ token?: unknown }>("attachments.upload", { filename: file.name, mime: file.type, size: file.size, base64: await readBase64(file) });
        if (typeof reply?.token !== "string" || !reply.token) throw new Error(NO_UPLOAD_TOKEN);
        const token = reply.token;
        setUploads((list) => [...list, { name: file.name, token }]);
      } catch (error) {
        setUploads((list) => [...list, { name: file.name, failed: failureWords(error) }]);
      }
    }
  };

  const suggestions = matchingCommands(commands, input.split("\n")[0]);
  const quotaLine = quota ? quotaNotice(quota, Date.now()) : null;
  const ordered = orderSessions(sessions ?? [], pinned);
  const togglePin = (key: string) => {
    const next = pinned.includes(key) ? pinned.filter((k) => k !== key) : [...pinned, key];
    writeJson(KEYS.pinnedSessions, next);
    setPinned(next);
  };

  const choosePanel = (value: Panel) => {
    setPanel(value);
    setItem("local", KEYS.activePanel, value);
  };

  return (
    <div className="ai-workspace" data-testid="ai-workspace" data-status={status}>
      {!collapsed && (
        <aside className="ai-sidebar">
          <Group gap={4} className="ai-tabs">
            {(["conversation", "skills", "files"] as Panel[]).map((value) => (
              <Button key={value} size="compact-xs" variant={panel === value ? "filled" : "subtle"} onClick={() => choosePanel(value)} data-testid={`panel-${value}`}>
                {t(`workspace.panels.${value}`)}
              </Button>
            ))}
            <ActionIcon
              variant="subtle"
              aria-label={t("workspace.collapse")}
              onClick={() => {
                setCollapsed(true);
                setItem("local", KEYS.collapsed, "1");
              }}
            >
              <IconLayoutSidebarLeftCollapse size={16} />
            </ActionIcon>
          </Group>
          {panel === "conversation" && (
            <Stack gap={4} data-testid="conversations">
              <Button size="compact-sm" leftSection={<IconPlus size={14} />} onClick={() => newConversation()} data-testid="new-conversation">
                {t("workspace.newConversation")}
              </Button>
              {config.agents.length > 0 && (
                <select value={activeAgent ?? ""} onChange={(e) => chooseAgent(e.currentTarget.value || null)} data-testid="agent-select">
                  {config.agents.map((a) => (
                    <option key={a.id} value={a.id}>
                      {a.name || a.id}
                    </option>
                  ))}
                </select>
              )}
              {sessionsError && (
                <Text size="xs" c="red" data-testid="conversations-error">
                  {sessionsError}
                </Text>
              )}
              {sessions !== null && sessions.length === 0 && (
                <Text size="xs" c="dimmed" data-testid="conversations-empty">
                  {t("workspace.noConversations")}
                </Text>
              )}
              {ordered.map((row) => (
                <Group key={row.key} gap={4} wrap="nowrap" className={row.key === current ? "ai-session active" : "ai-session"}>
                  <Text size="sm" truncate style={{ flex: 1 }} onClick={() => (show(row.key), setView("chat"))} data-testid="conversation" data-key={row.key} data-pinned={pinned.includes(row.key) ? "1" : "0"}>
                    {sessionTitle(row, titles) || row.key}
                  </Text>
                  <ActionIcon size="xs" variant="subtle" aria-label={pinned.includes(row.key) ? t("workspace.unpin") : t("workspace.pin")} onClick={() => togglePin(row.key)} data-testid="conversation-pin">
                    {pinned.includes(row.key) ? <IconPinnedOff size={12} /> : <IconPin size={12} />}
                  </ActionIcon>
                </Group>
              ))}
            </Stack>
          )}
          {panel === "skills" && <SkillStore context={context} skills={config.skills} />}
          {panel === "files" && <FilesPanel />}
        </aside>
      )}
      <main className="ai-chat">
        <Group gap={4} className="ai-views">
          {VIEWS.map((value) => (
            <Button key={value} size="compact-xs" variant={view === value ? "light" : "subtle"} onClick={() => setView(value)} data-testid={`view-${value}`}>
              {t(`workspace.views.${value}`)}
            </Button>
          ))}
        </Group>
        {notice && (
          <Alert color="yellow" withCloseButton onClose={() => setNotice(null)} data-testid="gateway-notice">
            {notice}
          </Alert>
        )}
        {view === "approvals" && <ApprovalsView client={client} />}
        {view === "schedules" && <SchedulesView client={client} agents={config.agents} />}
        {view === "usage" && <UsageView client={client} sessionKey={current} focusLogs={focusLogs} />}
        {view === "settings" && <SettingsView client={client} />}
        {view === "chat" && (
        <>
        <Group justify="space-between" className="ai-chat-head">
          <Group gap="xs">
            {collapsed && (
              <Button
                size="compact-xs"
                variant="subtle"
                onClick={() => {
                  setCollapsed(false);
                  setItem("local", KEYS.collapsed, "0");
                }}
              >
                ☰
              </Button>
            )}
            <Text fw={600} data-testid="conversation-title">
              {current ? titleOf(current) || current : "AI"}
            </Text>
          </Group>
          <Badge color={status === "open" ? "green" : status === "error" ? "red" : "gray"} data-testid="gateway-status" data-status={status}>
            {statusLabel(t, status)}
          </Badge>
        </Group>
        <div className="ai-messages" data-testid="messages">
          {messages.map((m) => (
            <div key={m.id} className={`ai-message ai-${m.role}`} data-testid={`message-${m.role}`}>
              {m.role === "assistant" || m.role === "system" ? (
                <ChatMarkdown text={m.text} />
              ) : (
                <Text style={{ whiteSpace: "pre-wrap" }}>{m.id.startsWith("run-error:") ? runFailureText(m.text, i18next.t) : m.text}</Text>
              )}
              {showTools && m.runId && tools[m.runId] && (
                <ul className="ai-tools" data-testid="tool-timeline">
                  {tools[m.runId].map((step, i) => (
                    <li key={i} data-stream={step.stream} data-tool={step.tool} data-phase={step.phase}>
                      {timelineLine(step, i18next.t)}
                    </li>
                  ))}
                </ul>
              )}
            </div>
          ))}
          {queued.map((item) => (
            <div key={item.id} className="ai-message ai-user ai-queued" data-testid="message-queued">
              <Text style={{ whiteSpace: "pre-wrap" }}>{`${item.message} ⏳`}</Text>
              {item.lastErrorMessage && (
                <Text size="xs" c="red" data-testid="queued-error">
                  {queuedFailureText(item.lastErrorMessage, i18next.t)}
                </Text>
              )}
            </div>
          ))}
          {dead.length > 0 && (
            <Alert color="red" data-testid="dead-letters">
              <Stack gap={4}>
                {dead.map((item) => (
                  <Group key={item.id} gap="xs" wrap="nowrap">
                    <Text size="sm" truncate>
                      {item.message}
                    </Text>
                    <Button size="compact-xs" onClick={() => current && queue.retryDeadLetter(current, item.id)}>
                      {t("workspace.deadLetters.retry")}
                    </Button>
                    <Button size="compact-xs" variant="subtle" onClick={() => current && queue.discardDeadLetter(current, item.id)}>
                      {t("workspace.deadLetters.discard")}
                    </Button>
                  </Group>
                ))}
                <Group gap="xs">
                  <Button size="compact-xs" variant="subtle" onClick={() => current && queue.clearDeadLetters(current)}>
                    {t("workspace.deadLetters.clear")}
                  </Button>
                  {queued.length > 0 && (
                    <Button size="compact-xs" variant="subtle" onClick={() => current && queue.clearQueue(current)}>
                      {t("workspace.deadLetters.clearQueue")}
                    </Button>
                  )}
                </Group>
              </Stack>
            </Alert>
          )}
          {sending && <Loader size="xs" />}
        </div>
        {quotaLine && (
          <Alert color="red" data-testid="quota-notice">
            {quotaLine}
          </Alert>
        )}
        {uploads.length > 0 && (
          <Group gap={4} data-testid="attachments">
            {uploads.map((u, i) => (
              <Badge key={i} color={u.failed ? "red" : "blue"} data-testid={u.failed ? "attachment-failed" : "attachment"}>
                {u.failed ? `${u.name}: ${u.failed}` : u.name}
              </Badge>
            ))}
          </Group>
        )}
        {suggestions.length > 0 && (
          <div className="ai-suggestions" data-testid="slash-suggestions">
            {suggestions.slice(0, 12).map((c) => (
              <div key={c.name} className="ai-suggestion">
                <b>{c.name}</b> {c.args ?? ""} <span>{c.help}</span>
              </div>
            ))}
          </div>
        )}
        <Group gap="xs" align="flex-end" wrap="nowrap">
          <input ref={fileInput} type="file" multiple hidden data-testid="attach-input" onChange={(e) => void attach(e.currentTarget.files).then(() => fileInput.current && (fileInput.current.value = ""))} />
          <Tooltip label={t("workspace.attach")}>
            <ActionIcon variant="subtle" onClick={() => fileInput.current?.click()} disabled={status !== "open"}>
              <IconPaperclip size={18} />
            </ActionIcon>
          </Tooltip>
          <Textarea
            className="ai-input"
            autosize
            minRows={1}
            maxRows={8}
            value={input}
            data-testid="chat-input"
            onChange={(e) => {
              const value = e.currentTarget.value;
              setInput(value);
              if (current) storeDraft(current, value);
            }}
            onKeyDown={(e) => {
              if (e.key === "Tab" && suggestions.length > 0) {
                e.preventDefault();
                setInput(suggestions[0].name + (suggestions[0].args ? " " : ""));
              } else if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                const text = input.trim();
                if (text) void send(text);
              }
            }}
          />
          <ActionIcon size="lg" onClick={() => input.trim() && void send(input.trim())} data-testid="chat-send" aria-label={t("workspace.send")}>
            <IconSend size={18} />
          </ActionIcon>
        </Group>
        </>
        )}
      </main>
    </div>
  );
}
