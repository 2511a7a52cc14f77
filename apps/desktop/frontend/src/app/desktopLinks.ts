// What the app root keeps in step with the native core: the control daemon's user
// token, the mail pull, and the agent tool calls the cloud pushes.
import { API_BASE } from "../config";
import { connect } from "../api/realtime";
import { onTokensChanged, onUserChanged, organisationId, currentTokens, storedUserKey } from "../auth/tokens";
import { desktopInvoke, isDesktop } from "../native/bridge";
import { codedFailure } from "../native/failure";

// Daemon token push: one at a time, and only the newest requested push is sent.
let pushGeneration = 0;
let pushChain: Promise<void> = Promise.resolve();

export function pushDaemonToken(token: string, orgId: string | null): Promise<void> {
  if (!isDesktop()) return Promise.resolve();
  const mine = ++pushGeneration;
  pushChain = pushChain.then(async () => {
    if (mine !== pushGeneration) return;
    try {
      await desktopInvoke("set_daemon_user_token", { token, apiBase: API_BASE, orgId });
    } catch (error) {
      console.error("[daemon-token] push failed:", error);
    }
  });
  return pushChain;
}

/** Pushes the current token now and after every change; the returned function pushes the empty token. */
export function startDaemonTokenPush(): () => void {
  const current = currentTokens();
  void pushDaemonToken(current?.accessToken ?? "", current ? organisationId() : null);
  const off = onTokensChanged((record) => {
    void pushDaemonToken(record?.accessToken ?? "", record ? record.orgId || null : null);
  });
  return () => {
    off();
    void pushDaemonToken("", null);
  };
}

// Mail pull: start and stop requests reach the native core in the order issued.
let mailChain: Promise<void> = Promise.resolve();

function mailCall(command: "start_mail_pull_loop_cmd" | "stop_mail_pull_loop_cmd"): Promise<void> {
  if (!isDesktop()) return Promise.resolve();
  mailChain = mailChain.then(() =>
    desktopInvoke(command, command === "start_mail_pull_loop_cmd" ? { apiBase: API_BASE } : {}).then(
      () => undefined,
      () => undefined,
    ),
  );
  return mailChain;
}

export const startMailPull = () => mailCall("start_mail_pull_loop_cmd");
export const stopMailPull = () => mailCall("stop_mail_pull_loop_cmd");

// Agent tool calls pushed by the cloud.
interface ToolCallRequest {
  callId?: string;
  accountId?: string;
  cmd?: string;
  args?: unknown;
}

let toolCallGeneration = 0;

/**
 * Answers the cloud's agent tool calls for whoever is signed in: the listener is put on the
 * real-time channel now (when a user is signed in) and again after every sign-in and change
 * of user, since a change of user closes the channel. The returned function stops it.
 */
export function answerToolCalls(): () => void {
  if (!isDesktop()) return () => {};
  let off: () => void = () => {};
  const follow = () => {
    off();
    off = () => {};
    if (!storedUserKey()) return;
    void subscribeToolCalls().then(
      (unsubscribe) => (off = unsubscribe),
      (error: unknown) => console.error("[app] subscribe agent tool calls failed:", error),
    );
  };
  // Listeners of a change of user run one after another; the channel of the old user is
  // closed by one of them, so the new subscription waits for them all.
  const offUser = onUserChanged(() => queueMicrotask(follow));
  follow();
  return () => {
    offUser();
    off();
    toolCallGeneration++;
  };
}

async function subscribeToolCalls(): Promise<() => void> {
  const mine = ++toolCallGeneration;
  const owner = storedUserKey();
  const socket = await connect();
  if (!socket || mine !== toolCallGeneration) return () => {};
  const current = () => mine === toolCallGeneration && storedUserKey() === owner;
  const handler = async (request: ToolCallRequest) => {
    if (!current()) return;
    const callId = request?.callId;
    let reply: Record<string, unknown>;
    try {
      const data = await desktopInvoke("execute_agent_tool_call", {
        accountId: request?.accountId ?? "",
        cmd: request?.cmd ?? "",
        args: request?.args ?? {},
      });
      reply = { callId, ok: true, data };
    } catch (error) {
      // The cloud's agent reads the native side's own sentence (desktopInvoke rejects with
      // the native failure; its words are the message).
      reply = { callId, ok: false, error: codedFailure(error).message };
    }
    if (current()) socket.emit("agent:tool-call-result", reply);
  };
  socket.on("agent:tool-call-request", handler);
  return () => {
    toolCallGeneration++;
    socket.off("agent:tool-call-request", handler);
  };
}
