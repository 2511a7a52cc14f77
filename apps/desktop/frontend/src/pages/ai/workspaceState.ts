// The AI workspace's state: the gateway link, the conversations, the shown conversation's
// chat, the quota and the slash commands.
import type { TFunction } from "i18next";
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { GatewayClient, type GatewayStatus } from "../../ai/gatewayClient";
import { loadDeviceIdentity } from "../../ai/identity";
import { webViewEnvironment, type GatewayEndpoint } from "../../ai/protocol";
import type { TimelineStep } from "../../ai/timelineWords";
import type { OutgoingQueue, QueueItem } from "../../ai/queue";
import { BUILT_IN_COMMANDS, listOf, sessionTitle, withRemoteCommands, type Quota, type SessionRow, type SlashCommand } from "../../ai/rules";
import { EMPTY_CONFIG, followUserConfig, type UserConfig } from "../../ai/userConfig";
import { KEYS, readJson, writeJson, type ChatMessage } from "../../ai/chat";
import { getItem, setItem } from "../../storage";
import { failureWords } from "./workspaceWords";

export type View = "chat" | "approvals" | "schedules" | "usage" | "settings";

export interface Upload {
  name: string;
  token?: string;
  failed?: string;
}

const QUOTA_TICK_MS = 60_000;

/** The link to the gateway, which lives as long as the workspace, and the user's configuration. */
export function useGateway(endpoint: GatewayEndpoint) {
  const client = useMemo(
    () =>
      new GatewayClient({
        endpoint,
        identity: () => loadDeviceIdentity(),
        environment: () => webViewEnvironment(),
      }),
    [endpoint],
  );
  const [status, setStatus] = useState<GatewayStatus>(client.status);
  const [config, setConfig] = useState<UserConfig>(EMPTY_CONFIG);
  const configRef = useRef(config);
  configRef.current = config;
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
  return { client, status, config, configRef };
}

/** The conversation list (loaded on every connect), the pins, the shown one and the chosen agent. */
export function useConversations(client: GatewayClient) {
  const [sessions, setSessions] = useState<SessionRow[] | null>(null);
  const [sessionsError, setSessionsError] = useState<string | null>(null);
  const [pinned, setPinned] = useState<string[]>(() => readJson<string[]>(KEYS.pinnedSessions, []));
  const [current, setCurrent] = useState<string | null>(null);
  const [activeAgent, setActiveAgent] = useState<string | null>(() => getItem("local", KEYS.activeAgent));
  const currentRef = useRef(current);
  currentRef.current = current;
  // A conversation opened by sending into it keeps what was shown meanwhile.
  const adopted = useRef<string | null>(null);
  const show = useCallback((key: string | null, adopt = false) => {
    currentRef.current = key;
    adopted.current = adopt ? key : null;
    setCurrent(key);
  }, []);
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
  const chooseAgent = useCallback((id: string | null) => {
    setActiveAgent(id);
    if (id) setItem("local", KEYS.activeAgent, id);
  }, []);
  const togglePin = (key: string) => {
    const next = pinned.includes(key) ? pinned.filter((k) => k !== key) : [...pinned, key];
    writeJson(KEYS.pinnedSessions, next);
    setPinned(next);
  };
  return { sessions, setSessions, sessionsError, loadSessions, pinned, togglePin, current, currentRef, adopted, show, activeAgent, setActiveAgent, chooseAgent };
}

export type Conversations = ReturnType<typeof useConversations>;

/** The conversations' titles: the gateway's label, else one kept here. */
export function useTitles(client: GatewayClient, sessions: SessionRow[] | null) {
  const [titles, setTitles] = useState<Record<string, string>>(() => readJson(KEYS.titles, {}));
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
  return { titles, titleOf, keepTitle };
}

export type Titles = ReturnType<typeof useTitles>;

/** What the shown conversation holds: its messages, tool steps, queue, attachments and input. */
export function useChatState() {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [input, setInput] = useState("");
  const [queued, setQueued] = useState<QueueItem[]>([]);
  const [dead, setDead] = useState<QueueItem[]>([]);
  const [uploads, setUploads] = useState<Upload[]>([]);
  const [tools, setTools] = useState<Record<string, TimelineStep[]>>({});
  const [sending, setSending] = useState(false);
  const sentAt = useRef(new Map<string, number>());
  return { messages, setMessages, input, setInput, queued, setQueued, dead, setDead, uploads, setUploads, tools, setTools, sending, setSending, sentAt };
}

export type ChatState = ReturnType<typeof useChatState>;

/** The quota, at once and every minute while the link is open. */
export function useQuota(client: GatewayClient, status: GatewayStatus) {
  const [quota, setQuota] = useState<Quota | null>(null);
  useEffect(() => {
    if (status !== "open") return;
    const ask = () => client.call<Quota>("quota.me").then(setQuota, () => undefined);
    ask();
    const timer = setInterval(ask, QUOTA_TICK_MS);
    return () => clearInterval(timer);
  }, [client, status]);
  return quota;
}

/** The built-in slash commands and the chosen agent's own. */
export function useSlashCommands(client: GatewayClient, status: GatewayStatus, activeAgent: string | null, agents: UserConfig["agents"]) {
  const [commands, setCommands] = useState<SlashCommand[]>(BUILT_IN_COMMANDS);
  useEffect(() => {
    if (status !== "open") return;
    const agentId = activeAgent && agents.some((a) => a.id === activeAgent) ? activeAgent : null;
    if (!agentId) return;
    client.call("commands.list", { agentId, includeArgs: true, scope: "text" }).then(
      (payload) => setCommands((list) => withRemoteCommands(list, payload)),
      () => undefined,
    );
  }, [client, status, activeAgent, agents]);
  return commands;
}

/** Everything the workspace's actions (sending, attaching, the local commands) work with. */
export interface WorkspaceDeps {
  t: TFunction;
  client: GatewayClient;
  status: GatewayStatus;
  config: UserConfig;
  configRef: { current: UserConfig };
  queue: OutgoingQueue;
  convo: Conversations;
  titles: Titles;
  chat: ChatState;
  commands: SlashCommand[];
  setView: (view: View) => void;
  setFocusLogs: Dispatch<SetStateAction<number>>;
}
