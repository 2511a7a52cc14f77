// The AI workspace on a running gateway: conversations, chat with its outgoing queue,
// attachments, slash commands and quota, the approvals, schedules, usage and settings
// views, and the sidebar's skills and files panels.
import { Alert, Button, Group } from "@mantine/core";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import type { GatewayEndpoint } from "../../ai/protocol";
import { OutgoingQueue } from "../../ai/queue";
import { KEYS } from "../../ai/chat";
import { getItem, setItem } from "../../storage";
import { ApprovalsView } from "./ApprovalsView";
import { SchedulesView } from "./SchedulesView";
import { SettingsView } from "./SettingsView";
import { UsageView } from "./UsageView";
import { ChatComposer } from "./ChatComposer";
import { ChatHead, ChatMessages } from "./ChatView";
import { WorkspaceSidebar } from "./WorkspaceSidebar";
import { useAgentOpened, useGatewayEvents, useHistory, useModelTitle, useOutgoing } from "./workspaceFeeds";
import { attach, newConversation, sendText } from "./workspaceSend";
import { useChatState, useConversations, useGateway, useQuota, useSlashCommands, useTitles, type View, type WorkspaceDeps } from "./workspaceState";
import type { PageContext } from "./SellerAiSpace";

/** The workspace's views; their names are "workspace.views.<view>". */
const VIEWS: View[] = ["chat", "approvals", "schedules", "usage", "settings"];

export function Workspace({ endpoint, context }: { endpoint: GatewayEndpoint; context: PageContext }) {
  const { t } = useTranslation("openclaw");
  const { client, status, config, configRef } = useGateway(endpoint);
  const queue = useMemo(() => new OutgoingQueue(), []);
  const convo = useConversations(client);
  const titles = useTitles(client, convo.sessions);
  const chat = useChatState();
  const [view, setView] = useState<View>("chat");
  const [focusLogs, setFocusLogs] = useState(0);
  const [notice, setNotice] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState(getItem("local", KEYS.collapsed) === "1");
  useGatewayEvents(client, convo, chat, setNotice);
  const quota = useQuota(client, status);
  const commands = useSlashCommands(client, status, convo.activeAgent, config.agents);
  useOutgoing(client, queue, convo, chat);
  useHistory(client, status, convo, chat);
  useModelTitle(convo.current, chat.messages, context.token, getItem("local", KEYS.activeModel), titles);
  useAgentOpened(convo, setView);

  const deps: WorkspaceDeps = { t, client, status, config, configRef, queue, convo, titles, chat, commands, setView, setFocusLogs };
  const collapse = (value: boolean) => {
    setCollapsed(value);
    setItem("local", KEYS.collapsed, value ? "1" : "0");
  };
  const current = convo.current;
  const open = (key: string) => (convo.show(key), setView("chat"));
  return (
    <div className="ai-workspace" data-testid="ai-workspace" data-status={status}>
      {!collapsed && (
        <WorkspaceSidebar convo={convo} titles={titles} config={config} context={context} onNew={() => newConversation(deps)} onOpen={open} onCollapse={() => collapse(true)} />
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
            <ChatHead title={current ? titles.titleOf(current) || current : "AI"} status={status} onExpand={collapsed ? () => collapse(false) : null} />
            <ChatMessages chat={chat} current={current} queue={queue} />
            <ChatComposer chat={chat} current={current} status={status} quota={quota} commands={commands} send={(text) => sendText(deps, text)} attach={(files) => attach(deps, files)} />
          </>
        )}
      </main>
    </div>
  );
}
