// The AI workspace's sending: a new conversation, the conversation a message goes to, a
// message (or a local command, or the queue while the link is down) and attachments.
import { toast } from "../../api/toast";
import { AGENT_GONE, NO_AGENT, NO_UPLOAD_TOKEN, agentOfSession, attachmentRefusal, commandOf, directSessionKey, isAgentGone, mainSessionKey, sendFailureText, titleFromMessage, withHistory } from "../../ai/rules";
import { KEYS, readJson, storeDraft, writeJson } from "../../ai/chat";
import { getItem } from "../../storage";
import { runLocalCommand } from "./slashCommands";
import { errorMessage, failureWords } from "./workspaceWords";
import type { WorkspaceDeps } from "./workspaceState";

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

export function newConversation({ convo, config }: WorkspaceDeps, agentId?: string | null) {
  const agent = agentId ?? convo.activeAgent ?? config.agents[0]?.id ?? null;
  if (!agent) {
    toast(NO_AGENT, "error");
    return null;
  }
  const key = directSessionKey(agent, crypto.randomUUID());
  convo.show(key);
  return key;
}

/** The conversation a message goes to, or null (told to the user). */
async function conversationFor({ convo, configRef, client }: WorkspaceDeps): Promise<string | null> {
  const { current, activeAgent } = convo;
  const agents = configRef.current.agents;
  const agentOfCurrent = current ? agentOfSession(current) : null;
  if (current && agentOfCurrent && agents.some((a) => a.id.toLowerCase() === agentOfCurrent)) return current;
  const agent = (activeAgent && agents.some((a) => a.id === activeAgent) ? activeAgent : null) ?? agents[0]?.id ?? null;
  if (!agent) {
    toast(NO_AGENT, "error");
    return null;
  }
  const key = mainSessionKey(agent);
  convo.show(key, true);
  const activeModel = getItem("local", KEYS.activeModel);
  if (activeModel) await client.call("sessions.patch", { key, model: activeModel }).catch(() => undefined);
  return key;
}

/** A line of the workspace's own in the conversation. */
function systemLine({ chat }: WorkspaceDeps, text: string) {
  chat.setMessages((list) => [...list, { id: `sys-${Date.now()}-${list.length}`, role: "system", text }]);
}

export async function sendText(deps: WorkspaceDeps, text: string): Promise<void> {
  const { convo, chat, queue } = deps;
  const current = convo.current;
  if (text.startsWith("/")) {
    const found = commandOf(deps.commands, text);
    if (found?.command.local) {
      chat.setInput("");
      if (current) storeDraft(current, "");
      const line = (words: string) => systemLine(deps, words);
      const send = (next: string) => sendText(deps, next);
      await runLocalCommand(found.command, { deps, key: current, rest: found.rest, line, send, newConversation: () => newConversation(deps) });
      return;
    }
  }
  if (deps.status !== "open") {
    if (!current) return;
    if (queue.enqueue(current, text)) {
      chat.setInput("");
      storeDraft(current, "");
    }
    return;
  }
  const key = await conversationFor(deps);
  if (!key) return;
  await post(deps, key, text);
}

/** A message into its conversation: shown at once, taken back (into the input) when refused. */
async function post({ client, convo, chat, titles }: WorkspaceDeps, key: string, text: string) {
  const id = `u-${Date.now()}`;
  const tokens = chat.uploads.filter((u) => u.token).map((u) => u.token!);
  const firstMessage = !titles.titleOf(key) && !chat.messages.some((m) => m.role === "user");
  chat.setMessages((list) => [...list, { id, role: "user", text }]);
  chat.setInput("");
  storeDraft(key, "");
  writeJson(KEYS.inputHistory(key), withHistory(readJson<string[]>(KEYS.inputHistory(key), []), text));
  chat.setSending(true);
  try {
    chat.sentAt.current.set(key, Date.now());
    await client.call("chat.send", {
      sessionKey: key,
      message: text,
      deliver: false,
      idempotencyKey: crypto.randomUUID(),
      ...(tokens.length ? { attachments: tokens } : {}),
    });
    chat.setUploads([]);
    if (firstMessage) {
      const title = titleFromMessage(text);
      if (title) titles.keepTitle(key, title);
    }
  } catch (error) {
    chat.setMessages((list) => list.filter((m) => m.id !== id));
    chat.setInput(text);
    if (isAgentGone(errorMessage(error))) {
      toast(AGENT_GONE, "error");
      convo.show(null);
      convo.setSessions((list) => list?.filter((s) => s.key !== key) ?? list);
    } else {
      toast(sendFailureText(failureWords(error)), "error");
    }
  } finally {
    chat.setSending(false);
  }
}

export async function attach({ client, chat }: WorkspaceDeps, files: FileList | null) {
  for (const file of Array.from(files ?? [])) {
    const refusal = attachmentRefusal(file.type, file.size);
    if (refusal) {
      chat.setUploads((list) => [...list, { name: file.name, failed: refusal }]);
      continue;
    }
    try {
      const reply = await client.call<{ token?: unknown }>("attachments.upload", { filename: file.name, mime: file.type, size: file.size, base64: await readBase64(file) });
      if (typeof reply?.token !== "string" || !reply.token) throw new Error(NO_UPLOAD_TOKEN);
      const token = reply.token;
      chat.setUploads((list) => [...list, { name: file.name, token }]);
    } catch (error) {
      chat.setUploads((list) => [...list, { name: file.name, failed: failureWords(error) }]);
    }
  }
}
