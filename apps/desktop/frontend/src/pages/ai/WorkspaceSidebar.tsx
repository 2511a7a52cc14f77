// The AI workspace's sidebar: the conversations (with the agent to talk to), the skills
// and the files panels.
import { ActionIcon, Button, Group, Stack, Text } from "@mantine/core";
import { IconLayoutSidebarLeftCollapse, IconPin, IconPinnedOff, IconPlus } from "@tabler/icons-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { orderSessions, sessionTitle } from "../../ai/rules";
import { KEYS } from "../../ai/chat";
import type { UserConfig } from "../../ai/userConfig";
import { getItem, setItem } from "../../storage";
import { FilesPanel } from "./FilesPanel";
import { SkillStore } from "./SkillStore";
import type { PageContext } from "./SellerAiSpace";
import type { Conversations, Titles } from "./workspaceState";

type Panel = "conversation" | "skills" | "files";

function storedPanel(): Panel {
  const value = getItem("local", KEYS.activePanel);
  return value === "skills" || value === "files" ? value : "conversation";
}

interface SidebarProps {
  convo: Conversations;
  titles: Titles;
  config: UserConfig;
  context: PageContext;
  onNew: () => void;
  onOpen: (key: string) => void;
  onCollapse: () => void;
}

export function WorkspaceSidebar({ convo, titles, config, context, onNew, onOpen, onCollapse }: SidebarProps) {
  const { t } = useTranslation("openclaw");
  const [panel, setPanel] = useState<Panel>(storedPanel);
  const choosePanel = (value: Panel) => {
    setPanel(value);
    setItem("local", KEYS.activePanel, value);
  };
  return (
    <aside className="ai-sidebar">
      <Group gap={4} className="ai-tabs">
        {(["conversation", "skills", "files"] as Panel[]).map((value) => (
          <Button key={value} size="compact-xs" variant={panel === value ? "filled" : "subtle"} onClick={() => choosePanel(value)} data-testid={`panel-${value}`}>
            {t(`workspace.panels.${value}`)}
          </Button>
        ))}
        <ActionIcon variant="subtle" aria-label={t("workspace.collapse")} onClick={onCollapse}>
          <IconLayoutSidebarLeftCollapse size={16} />
        </ActionIcon>
      </Group>
      {panel === "conversation" && <ConversationList convo={convo} titles={titles} config={config} onNew={onNew} onOpen={onOpen} />}
      {panel === "skills" && <SkillStore context={context} skills={config.skills} />}
      {panel === "files" && <FilesPanel />}
    </aside>
  );
}

function ConversationList({ convo, titles, config, onNew, onOpen }: Omit<SidebarProps, "context" | "onCollapse">) {
  const { t } = useTranslation("openclaw");
  const { sessions, sessionsError, pinned, current, activeAgent } = convo;
  const ordered = orderSessions(sessions ?? [], pinned);
  return (
    <Stack gap={4} data-testid="conversations">
      <Button size="compact-sm" leftSection={<IconPlus size={14} />} onClick={onNew} data-testid="new-conversation">
        {t("workspace.newConversation")}
      </Button>
      {config.agents.length > 0 && (
        <select value={activeAgent ?? ""} onChange={(e) => convo.chooseAgent(e.currentTarget.value || null)} data-testid="agent-select">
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
          <Text size="sm" truncate style={{ flex: 1 }} onClick={() => onOpen(row.key)} data-testid="conversation" data-key={row.key} data-pinned={pinned.includes(row.key) ? "1" : "0"}>
            {sessionTitle(row, titles.titles) || row.key}
          </Text>
          <ActionIcon size="xs" variant="subtle" aria-label={pinned.includes(row.key) ? t("workspace.unpin") : t("workspace.pin")} onClick={() => convo.togglePin(row.key)} data-testid="conversation-pin">
            {pinned.includes(row.key) ? <IconPinnedOff size={12} /> : <IconPin size={12} />}
          </ActionIcon>
        </Group>
      ))}
    </Stack>
  );
}
