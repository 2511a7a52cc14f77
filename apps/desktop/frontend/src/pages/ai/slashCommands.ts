// The AI workspace's own slash commands: those on the shown conversation, and those that
// set the workspace (model, thinking, tool lines, agent, views) or answer with a line.
import { KEYS, exportMarkdown, thinkLevel } from "../../ai/chat";
import { mainSessionKey, type SlashCommand } from "../../ai/rules";
import { getItem, setItem } from "../../storage";
import { failureWords, statusLabel, thinkLabel } from "./workspaceWords";
import type { WorkspaceDeps } from "./workspaceState";

/** One local command's run: the conversation it is on and what the workspace does for it. */
export interface CommandRun {
  deps: WorkspaceDeps;
  key: string | null;
  rest: string;
  line: (text: string) => void;
  send: (text: string) => Promise<void>;
  newConversation: () => void;
}

export async function runLocalCommand(command: SlashCommand, run: CommandRun): Promise<void> {
  if (await conversationCommand(command.name, run)) return;
  await workspaceCommand(command.name, run);
}

function exportConversation(key: string, deps: WorkspaceDeps) {
  const title = deps.titles.titleOf(key);
  const blob = new Blob([exportMarkdown(title || key, deps.chat.messages)], { type: "text/markdown" });
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  link.download = `${(title || "session").replace(/[\\/:*?"<>|]+/g, "_")}.md`;
  link.click();
  URL.revokeObjectURL(link.href);
}

/** "/redirect [agent] text": the run stops, and the text goes (to that agent, when one is named). */
async function redirect({ deps, key, rest, send }: CommandRun) {
  if (!key || !rest) return;
  await deps.client.call("chat.abort", { sessionKey: key }).catch(() => undefined);
  const [first, ...others] = rest.split(/\s+/);
  if (others.length > 0 && deps.config.agents.some((a) => a.id === first)) {
    deps.convo.chooseAgent(first);
    await send(others.join(" "));
  } else {
    await send(rest);
  }
}

/** The commands on the shown conversation; false for a name that is none of them. */
async function conversationCommand(name: string, run: CommandRun): Promise<boolean> {
  const { deps, key, rest, line } = run;
  const { client } = deps;
  const told = (e: unknown) => line(failureWords(e));
  switch (name) {
    case "/new":
      run.newConversation();
      return true;
    case "/clear":
      deps.chat.setMessages([]);
      if (key) await client.call("sessions.reset", { key }).catch(told);
      return true;
    case "/stop":
    case "/abort":
      if (key) await client.call("chat.abort", { sessionKey: key }).catch(told);
      return true;
    case "/compact":
      if (key) await client.call("sessions.compact", { key }).then(() => line(deps.t("openclaw:workspace.lines.compacted")), told);
      return true;
    case "/export":
    case "/export-session":
      if (key) exportConversation(key, deps);
      return true;
    case "/fast":
      if (key) await client.call("sessions.patch", { key, fastMode: true }).catch(told);
      return true;
    case "/kill":
      if (rest) await client.call("chat.abort", { sessionKey: mainSessionKey(rest) }).catch(told);
      return true;
    case "/steer":
      if (key && rest) await client.call("sessions.steer", { key, message: rest }).catch(told);
      return true;
    case "/redirect":
      await redirect(run);
      return true;
    default:
      return false;
  }
}

/** The commands that set the workspace or answer with a line. */
async function workspaceCommand(name: string, { deps, key, rest, line }: CommandRun): Promise<void> {
  const { t, config, convo } = deps;
  const showTools = getItem("local", KEYS.showToolCalls) !== "false";
  switch (name) {
    case "/model":
      if (!rest) return line(config.models.map((m) => m.id).join(", ") || "-");
      setItem("local", KEYS.activeModel, rest);
      if (key) await deps.client.call("sessions.patch", { key, model: rest }).catch((e) => line(failureWords(e)));
      return;
    case "/think":
      if (rest === "low" || rest === "medium" || rest === "high") setItem("local", KEYS.think, rest);
      return line(t("openclaw:workspace.lines.think", { level: thinkLabel(t, thinkLevel()) }));
    case "/think low":
    case "/think medium":
    case "/think high":
      setItem("local", KEYS.think, name.slice("/think ".length));
      return line(t("openclaw:workspace.lines.think", { level: thinkLabel(t, thinkLevel()) }));
    case "/verbose":
      setItem("local", KEYS.showToolCalls, showTools ? "false" : "true");
      return line(showTools ? t("openclaw:workspace.lines.toolCallsHidden") : t("openclaw:workspace.lines.toolCallsShown"));
    case "/agents":
      if (rest) return convo.chooseAgent(rest);
      return line(config.agents.map((a) => a.id).join(", ") || "-");
    case "/focus":
      if (rest) convo.chooseAgent(rest);
      return;
    case "/unfocus":
      convo.setActiveAgent(null);
      return;
    case "/help":
    case "/commands":
      return line(deps.commands.map((c) => `${c.name}${c.args ? ` ${c.args}` : ""} — ${c.help}`).join("\n"));
    case "/status":
      return line(t("openclaw:workspace.lines.status", { link: statusLabel(t, deps.status), agent: convo.activeAgent ?? "-", session: key ?? "-", think: thinkLabel(t, thinkLevel()) }));
    case "/usage":
      deps.setView("usage");
      return;
    case "/trace":
      deps.setView("usage");
      deps.setFocusLogs((n) => n + 1);
      return;
    default:
      return;
  }
}
