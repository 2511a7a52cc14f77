// The AI workspace's chat: its head (title and link state), the messages with their tool
// steps, the queued messages and the ones that could not be sent.
import { Alert, Badge, Button, Group, Loader, Stack, Text } from "@mantine/core";
import i18next from "i18next";
import { useTranslation } from "react-i18next";
import type { GatewayStatus } from "../../ai/gatewayClient";
import { queuedFailureText, runFailureText } from "../../ai/failureWords";
import { timelineLine } from "../../ai/timelineWords";
import type { OutgoingQueue, QueueItem } from "../../ai/queue";
import { KEYS } from "../../ai/chat";
import { ChatMarkdown } from "../../ai/Markdown";
import { getItem } from "../../storage";
import { statusLabel } from "./workspaceWords";
import type { ChatState } from "./workspaceState";

export function ChatHead({ title, status, onExpand }: { title: string; status: GatewayStatus; onExpand: (() => void) | null }) {
  const { t } = useTranslation("openclaw");
  return (
    <Group justify="space-between" className="ai-chat-head">
      <Group gap="xs">
        {onExpand && (
          <Button size="compact-xs" variant="subtle" onClick={onExpand}>
            ☰
          </Button>
        )}
        <Text fw={600} data-testid="conversation-title">
          {title}
        </Text>
      </Group>
      <Badge color={status === "open" ? "green" : status === "error" ? "red" : "gray"} data-testid="gateway-status" data-status={status}>
        {statusLabel(t, status)}
      </Badge>
    </Group>
  );
}

export function ChatMessages({ chat, current, queue }: { chat: ChatState; current: string | null; queue: OutgoingQueue }) {
  const { messages, tools, queued, dead, sending } = chat;
  const showTools = getItem("local", KEYS.showToolCalls) !== "false";
  return (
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
      {dead.length > 0 && <DeadLetters dead={dead} queued={queued} current={current} queue={queue} />}
      {sending && <Loader size="xs" />}
    </div>
  );
}

/** The messages the queue gave up on: each sent again or dropped, or all dropped. */
function DeadLetters({ dead, queued, current, queue }: { dead: QueueItem[]; queued: QueueItem[]; current: string | null; queue: OutgoingQueue }) {
  const { t } = useTranslation("openclaw");
  return (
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
  );
}
