// The other seller accounts linked to this one: listed, one read whole, another account
// linked, a link removed after a question.
import { Button, Card, Group, Select, Stack, Text } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { linkAccount, linkedAccount, linkedAccounts, unlinkAccount, type LinkedAccount } from "../../accounts/workbench";
import { note } from "../../browser/toasts";
import { FailureNotice } from "../../components/FailureNotice";
import { Detail } from "../../views/Cells";
import { useCloudRead } from "./cloudRead";
import { listShops, type Shop } from "./shops";
import { useConfirm } from "./useConfirm";

function LinkedDetail({ shopId, linkId }: { shopId: string; linkId: string }) {
  const { t } = useTranslation("accounts");
  const detail = useCloudRead(["linked-account", shopId, linkId], () => linkedAccount(shopId, linkId));
  if (detail.isPending) return null;
  if (detail.isError) return <FailureNotice compact error={detail.error} what={t("linked.detailWhat")} testId="linked-detail-error" />;
  return <Detail value={detail.data} ns="accounts" />;
}

function LinkedRow({ shopId, link, onUnlink }: { shopId: string; link: LinkedAccount; onUnlink: () => void }) {
  const { t } = useTranslation(["accounts", "common"]);
  const [open, setOpen] = useState(false);
  return (
    <Stack gap={2} data-testid="linked-account" data-link={link.id}>
      <Group justify="space-between">
        <Stack gap={0}>
          <Text size="sm" data-cloud="1">
            {link.name || link.accountId || link.id}
          </Text>
          <Text size="xs" c="dimmed" data-cloud="1">
            {[link.platform, link.marketplace].filter(Boolean).join(" · ")}
          </Text>
        </Stack>
        <Group gap={4}>
          <Button size="compact-xs" variant="subtle" onClick={() => setOpen((o) => !o)} data-testid="linked-detail">
            {open ? t("common:actions.hideDetails") : t("common:actions.details")}
          </Button>
          <Button size="compact-xs" variant="subtle" color="red" onClick={onUnlink} data-testid="linked-unlink">
            {t("linked.unlink")}
          </Button>
        </Group>
      </Group>
      {open && <LinkedDetail shopId={shopId} linkId={link.id} />}
    </Stack>
  );
}

/** Picks another of the organisation's accounts, not linked yet, and links it. */
function LinkAnother({ shop, linked, onLinked }: { shop: Shop; linked: LinkedAccount[]; onLinked: () => void }) {
  const { t } = useTranslation("accounts");
  const others = useCloudRead(["link-candidates"], () => listShops({ tab: "all" }));
  const [choice, setChoice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<unknown>(null);
  const taken = new Set([shop.id, ...linked.map((l) => l.accountId)]);
  const link = async () => {
    if (!choice) return;
    setBusy(true);
    setFailed(null);
    try {
      await linkAccount(shop.id, choice);
      note(t("linked.linked"), "success");
      setChoice(null);
      onLinked();
    } catch (error) {
      setFailed(error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Stack gap={4}>
      <Group gap="xs" align="flex-end">
        <Select
          label={t("linked.choose")}
          data={(others.data ?? []).filter((s) => !taken.has(s.id)).map((s) => ({ value: s.id, label: s.name ?? s.id }))}
          value={choice}
          onChange={setChoice}
          searchable
          data-testid="linked-choose"
        />
        <Button size="sm" variant="light" loading={busy} disabled={!choice} onClick={() => void link()} data-testid="linked-add">
          {t("linked.link")}
        </Button>
      </Group>
      {failed !== null && <FailureNotice compact error={failed} what={t("linked.linkWhat")} testId="linked-add-error" />}
    </Stack>
  );
}

export function LinkedAccountsCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const queryClient = useQueryClient();
  const links = useCloudRead(["linked-accounts", shop.id], () => linkedAccounts(shop.id));
  const confirm = useConfirm();
  const [failed, setFailed] = useState<unknown>(null);
  // A link or an unlink is also the account's latest activity.
  const reload = () => {
    void queryClient.invalidateQueries({ queryKey: ["linked-accounts", shop.id] });
    void queryClient.invalidateQueries({ queryKey: ["account-activity", shop.id] });
  };
  const unlink = async (link: LinkedAccount) => {
    const name = link.name || link.accountId || link.id;
    if (!(await confirm.ask({ title: t("linked.unlinkTitle"), message: t("linked.unlinkMessage", { name }), confirmLabel: t("linked.unlink") }))) return;
    setFailed(null);
    try {
      await unlinkAccount(shop.id, link.id);
      note(t("linked.unlinked", { name }), "success");
      reload();
    } catch (error) {
      setFailed(error);
    }
  };
  return (
    <Card withBorder data-testid="linked-accounts-card">
      <Text fw={600}>{t("linked.title")}</Text>
      <Stack gap={4} mt="xs">
        {links.isError && <FailureNotice compact error={links.error} what={t("linked.loadWhat")} testId="linked-load-error" />}
        {links.data?.length === 0 && (
          <Text size="sm" c="dimmed" data-testid="linked-empty">
            {t("linked.none")}
          </Text>
        )}
        {(links.data ?? []).map((link) => (
          <LinkedRow key={link.id} shopId={shop.id} link={link} onUnlink={() => void unlink(link)} />
        ))}
        {failed !== null && <FailureNotice compact error={failed} what={t("linked.unlinkWhat")} testId="linked-unlink-error" />}
        {links.data && <LinkAnother shop={shop} linked={links.data} onLinked={reload} />}
      </Stack>
      {confirm.dialog}
    </Card>
  );
}
