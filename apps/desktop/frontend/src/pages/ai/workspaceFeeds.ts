// What keeps the AI workspace's shown conversation current: the gateway's events, the
// outgoing queue, the history on opening, a title from the model and the store's "open".
import i18next from "i18next";
import { useCallback, useEffect, useRef } from "react";
import { CLOUD_ORIGIN } from "../../config";
import type { GatewayClient, GatewayStatus } from "../../ai/gatewayClient";
import { timelineStep } from "../../ai/timelineWords";
import type { OutgoingQueue } from "../../ai/queue";
import { TITLE_PROMPT, cleanModelTitle, clip, mainSessionKey, wantsModelTitle } from "../../ai/rules";
import { KEYS, applyChatEvent, draftOf, historyMessages, recordFirstDelta, withEdits, type ChatEvent, type ChatMessage } from "../../ai/chat";
import { noticeText } from "../../ai/views";
import { getItem } from "../../storage";
import { failureWords } from "./workspaceWords";
import type { ChatState, Conversations, Titles, View } from "./workspaceState";

const QUEUE_TICK_MS = 3000;

/** The gateway's events for the shown conversation, the list and the notices. */
export function useGatewayEvents(client: GatewayClient, convo: Conversations, chat: ChatState, setNotice: (line: string) => void) {
  const { currentRef, loadSessions } = convo;
  const { setMessages, setTools, sentAt } = chat;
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
}

/** The shown conversation's queue, sent on every connect and every few seconds. */
export function useOutgoing(client: GatewayClient, queue: OutgoingQueue, convo: Conversations, chat: ChatState) {
  const { current, currentRef } = convo;
  const { setQueued, setDead, setMessages, sentAt } = chat;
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
}

/** Opening a conversation: its history with the edits applied, and its draft. */
export function useHistory(client: GatewayClient, status: GatewayStatus, convo: Conversations, chat: ChatState) {
  const { current, adopted } = convo;
  const { setMessages, setTools, setInput } = chat;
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
}

/** A title from the model, once per conversation and visit. */
export function useModelTitle(current: string | null, messages: ChatMessage[], token: string | null, activeModel: string | null, titles: Titles) {
  const titled = useRef(new Set<string>());
  const { titleOf, keepTitle } = titles;
  useEffect(() => {
    if (!current || !token || !activeModel || titled.current.has(current)) return;
    if (!wantsModelTitle(titleOf(current), current)) return;
    const user = messages.find((m) => m.role === "user");
    const reply = messages.find((m) => m.role === "assistant" && !m.streaming && m.text);
    if (!user || !reply) return;
    titled.current.add(current);
    const key = current;
    void fetch(`${CLOUD_ORIGIN}/api/v1/platform/llm/openai/v1/chat/completions`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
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
  }, [current, messages, token, activeModel, titleOf, keepTitle]);
}

/** An agent added from the store with "open" becomes the chosen one, at its main conversation. */
export function useAgentOpened(convo: Conversations, setView: (view: View) => void) {
  const { chooseAgent, show } = convo;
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
}
