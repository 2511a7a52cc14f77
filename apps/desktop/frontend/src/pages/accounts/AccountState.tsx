// What the cloud knows about an account right now, on its workbench: who is in it, how it
// is protected and under which session policy, what it was provisioned with, what happened
// to it lately, and the mail its store's support inbox received.
import { Badge, Card, Group, Stack, Table, Text } from "@mantine/core";
import type { UseQueryResult } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { accountActivity, accountInbox, onlineMembers, protectionStatus, provisionProfile, sessionPolicy } from "../../accounts/workbench";
import { FailureNotice } from "../../components/FailureNotice";
import { auditActionWords } from "../../i18n/cloudWords";
import { Detail, statusText } from "../../views/Cells";
import { formatDate } from "../../views/rows";
import { useCloudRead } from "./cloudRead";
import type { Shop } from "./shops";

function useWhen() {
  const { i18n } = useTranslation();
  const lang = i18n.language === "en-US" ? "en-US" : "zh-CN";
  return (at: string) => (at ? (formatDate(at, lang) ?? at) : "—");
}

/** A read's failure, or its empty state, or what `rows` makes of its items. */
function ListOf<T>({ read, what, empty, testId, rows }: { read: UseQueryResult<T[]>; what: string; empty: string; testId: string; rows: (items: T[]) => ReactNode }) {
  if (read.isPending) return null;
  if (read.isError) return <FailureNotice compact error={read.error} what={what} testId={`${testId}-error`} />;
  if (read.data.length === 0) {
    return (
      <Text size="sm" c="dimmed" data-testid={`${testId}-empty`}>
        {empty}
      </Text>
    );
  }
  return <>{rows(read.data)}</>;
}

function OnlineMembers({ shopId }: { shopId: string }) {
  const { t } = useTranslation("accounts");
  const when = useWhen();
  const members = useCloudRead(["online-members", shopId], () => onlineMembers(shopId));
  return (
    <ListOf
      read={members}
      what={t("presence.membersWhat")}
      empty={t("presence.nobody")}
      testId="online-members"
      rows={(list) => (
        <Group gap={6} data-testid="online-members">
          {list.map((m) => (
            <Badge key={m.id} variant="light" color="green" data-testid="online-member" title={m.since ? t("presence.since", { at: when(m.since) }) : undefined}>
              <span data-cloud="1">{m.device ? `${m.name} · ${m.device}` : m.name}</span>
            </Badge>
          ))}
        </Group>
      )}
    />
  );
}

function Protection({ shopId }: { shopId: string }) {
  const { t } = useTranslation("accounts");
  const status = useCloudRead(["protection-status", shopId], () => protectionStatus(shopId));
  const policy = useCloudRead(["session-policy", shopId], () => sessionPolicy(shopId));
  const onOff = (on: boolean) => t(on ? "presence.on" : "presence.off");
  return (
    <Stack gap={2}>
      {status.isError && <FailureNotice compact error={status.error} what={t("presence.protectionWhat")} testId="protection-error" />}
      {status.data && (
        <Text size="sm" data-testid="protection-status" data-status={status.data.status}>
          {t("presence.protection", { status: status.data.status ? statusText(status.data.status, "accounts") : "—" })}
          {status.data.loginFieldProtection !== null ? ` · ${t("presence.fieldsNow", { state: onOff(status.data.loginFieldProtection) })}` : ""}
        </Text>
      )}
      {status.data && Object.keys(status.data.rest).length > 0 && <Detail value={status.data.rest} ns="accounts" />}
      {policy.isError && <FailureNotice compact error={policy.error} what={t("presence.policyWhat")} testId="session-policy-error" />}
      {policy.data && (
        <Text size="sm" data-testid="session-policy">
          {t("presence.policy", { state: onOff(policy.data.loginFieldProtection), version: policy.data.version || "—" })}
        </Text>
      )}
    </Stack>
  );
}

export function PresenceCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  return (
    <Card withBorder data-testid="presence-card">
      <Text fw={600}>{t("presence.title")}</Text>
      <Stack gap="xs" mt="xs">
        <Text size="sm" c="dimmed">
          {t("presence.online")}
        </Text>
        <OnlineMembers shopId={shop.id} />
        <Protection shopId={shop.id} />
      </Stack>
    </Card>
  );
}

export function ProvisionProfileCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const profile = useCloudRead(["provision-profile", shop.id], () => provisionProfile(shop.id));
  return (
    <Card withBorder data-testid="provision-profile-card">
      <Text fw={600}>{t("provisionProfile.title")}</Text>
      {profile.isError && <FailureNotice compact error={profile.error} what={t("provisionProfile.loadWhat")} testId="provision-profile-error" />}
      {profile.data && <Detail value={profile.data} ns="accounts" />}
    </Card>
  );
}

export function ActivityCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const when = useWhen();
  const activity = useCloudRead(["account-activity", shop.id], () => accountActivity(shop.id));
  return (
    <Card withBorder data-testid="activity-card">
      <Text fw={600}>{t("activity.title")}</Text>
      <ListOf
        read={activity}
        what={t("activity.loadWhat")}
        empty={t("activity.none")}
        testId="activity"
        rows={(list) => (
          <Table mt="xs">
            <Table.Tbody>
              {list.slice(0, 50).map((a) => (
                <Table.Tr key={a.id} data-testid="activity-row">
                  <Table.Td w="28%">{when(a.at)}</Table.Td>
                  <Table.Td data-testid="activity-action">{auditActionWords(a.action)}</Table.Td>
                  <Table.Td data-cloud="1">{a.actor}</Table.Td>
                  <Table.Td data-cloud="1">{a.summary}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        )}
      />
    </Card>
  );
}

export function InboxCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const when = useWhen();
  const inbox = useCloudRead(["account-inbox", shop.id], () => accountInbox(shop.id));
  return (
    <Card withBorder data-testid="inbox-card">
      <Text fw={600}>{t("inbox.title")}</Text>
      <ListOf
        read={inbox}
        what={t("inbox.loadWhat")}
        empty={t("inbox.none")}
        testId="inbox"
        rows={(list) => (
          <Stack gap={6} mt="xs">
            {list.slice(0, 50).map((m) => (
              <Stack key={m.id} gap={0} data-testid="inbox-message" data-unread={m.unread ? "1" : "0"}>
                <Group justify="space-between" wrap="nowrap">
                  <Text size="sm" fw={m.unread ? 700 : 400} data-cloud="1">
                    {m.subject || t("inbox.noSubject")}
                  </Text>
                  <Text size="xs" c="dimmed">
                    {when(m.receivedAt)}
                  </Text>
                </Group>
                <Text size="xs" c="dimmed" data-cloud="1">
                  {[m.from, m.preview].filter(Boolean).join(" · ")}
                </Text>
              </Stack>
            ))}
          </Stack>
        )}
      />
    </Card>
  );
}
