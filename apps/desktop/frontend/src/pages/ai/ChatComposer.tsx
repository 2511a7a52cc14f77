// The AI workspace's composer: the quota notice, the attachments, the slash command
// suggestions and the input with its attach and send buttons.
import { ActionIcon, Alert, Badge, Group, Textarea, Tooltip } from "@mantine/core";
import { IconPaperclip, IconSend } from "@tabler/icons-react";
import { useRef } from "react";
import { useTranslation } from "react-i18next";
import type { GatewayStatus } from "../../ai/gatewayClient";
import { matchingCommands, quotaNotice, type Quota, type SlashCommand } from "../../ai/rules";
import { storeDraft } from "../../ai/chat";
import type { ChatState } from "./workspaceState";

interface ComposerProps {
  chat: ChatState;
  current: string | null;
  status: GatewayStatus;
  quota: Quota | null;
  commands: SlashCommand[];
  send: (text: string) => Promise<void>;
  attach: (files: FileList | null) => Promise<void>;
}

export function ChatComposer({ chat, current, status, quota, commands, send, attach }: ComposerProps) {
  const { t } = useTranslation("openclaw");
  const fileInput = useRef<HTMLInputElement>(null);
  const { input, setInput, uploads } = chat;
  const suggestions = matchingCommands(commands, input.split("\n")[0]);
  const quotaLine = quota ? quotaNotice(quota, Date.now()) : null;
  return (
    <>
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
  );
}
