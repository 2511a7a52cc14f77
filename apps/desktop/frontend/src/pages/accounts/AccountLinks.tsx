// The account's attached site accounts: each opened in the account's browser, its site data
// cleared, its grants read, or removed; and a new account created on a site through a link.
import { Button, Card, Group, Modal, PasswordInput, Select, Stack, Table, Text, TextInput } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { accountLinks, removeAccountLink, type AccountLink } from "../../accounts/families";
import { createAttachedAccount, linkGrants, linkPlatforms, newAttemptKey, type AttachedAccountDraft } from "../../accounts/workbench";
import { accessTokenForCall } from "../../auth/session";
import { note } from "../../browser/toasts";
import { API_BASE } from "../../config";
import { ApiError } from "../../wire/errors";
import { failureText } from "../../wire/failure";
import { useReloadOnRecovery } from "../../api/useRecovery";
import { FailureNotice } from "../../components/FailureNotice";
import { i18next } from "../../i18n";
import { isDesktop, rawInvoke } from "../../native/bridge";
import { statusText } from "../../views/Cells";
import { formatDate } from "../../views/rows";
import { useCloudRead } from "./cloudRead";
import type { Shop } from "./shops";
import { useConfirm } from "./useConfirm";
import { ClearDataPanel } from "./Workbench";

/** The members and sessions an attached account was handed to. */
function LinkGrants({ shopId, linkId }: { shopId: string; linkId: string }) {
  const { t, i18n } = useTranslation("accounts");
  const lang = i18n.language === "en-US" ? "en-US" : "zh-CN";
  const grants = useCloudRead(["link-grants", shopId, linkId], () => linkGrants(shopId, linkId));
  if (grants.isPending) return null;
  if (grants.isError) return <FailureNotice compact error={grants.error} what={t("links.grantsWhat")} testId="link-grants-error" />;
  if (grants.data.length === 0) {
    return (
      <Text size="xs" c="dimmed" data-testid="link-grants-empty">
        {t("links.noGrants")}
      </Text>
    );
  }
  return (
    <Table data-testid="link-grants">
      <Table.Tbody>
        {grants.data.map((g) => (
          <Table.Tr key={g.id} data-testid="link-grant">
            <Table.Td data-cloud="1">{g.grantee || "—"}</Table.Td>
            <Table.Td>{statusText(g.status, "accounts")}</Table.Td>
            <Table.Td>{g.at ? (formatDate(g.at, lang) ?? g.at) : "—"}</Table.Td>
            <Table.Td>{g.expiresAt ? t("links.grantExpires", { at: formatDate(g.expiresAt, lang) ?? g.expiresAt }) : ""}</Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}

function LinkRow({ shop, link, onOpen, onClear, onRemove }: { shop: Shop; link: AccountLink; onOpen: () => void; onClear: () => void; onRemove: () => void }) {
  const { t } = useTranslation("accounts");
  const [grants, setGrants] = useState(false);
  return (
    <Stack gap={2} data-testid="account-link" data-link={link.id}>
      <Group justify="space-between">
        <Stack gap={0}>
          <Text size="sm" data-cloud="1">
            {link.name || link.id}
          </Text>
          <Text size="xs" c="dimmed" data-cloud="1">
            {[link.platform, link.site].filter(Boolean).join(" · ")}
          </Text>
        </Stack>
        <Group gap={4}>
          {isDesktop() && (
            <Button size="compact-xs" onClick={onOpen} data-testid="link-open">
              {t("workbench.openLink")}
            </Button>
          )}
          {isDesktop() && (
            <Button size="compact-xs" variant="light" color="orange" onClick={onClear} data-testid="link-clear">
              {t("detail.clearSite")}
            </Button>
          )}
          <Button size="compact-xs" variant="subtle" onClick={() => setGrants((g) => !g)} data-testid="link-grants-toggle">
            {grants ? t("links.hideGrants") : t("links.grants")}
          </Button>
          <Button size="compact-xs" variant="subtle" color="red" onClick={onRemove} data-testid="link-remove">
            {t("detail.removeLink")}
          </Button>
        </Group>
      </Group>
      {grants && <LinkGrants shopId={shop.id} linkId={link.id} />}
    </Stack>
  );
}

const EMPTY_DRAFT: AttachedAccountDraft = { platformId: "", name: "", loginUsername: "", loginPassword: "" };

/** An attempt whose answer was lost: its key, and the draft it sent (the cloud may hold it). */
interface LostAttempt {
  key: string;
  sent: AttachedAccountDraft;
}

const sameDraft = (a: AttachedAccountDraft, b: AttachedAccountDraft) =>
  a.platformId === b.platformId && a.name.trim() === b.name.trim() && a.loginUsername.trim() === b.loginUsername.trim() && a.loginPassword === b.loginPassword;

/**
 * A new account on one of the sites the cloud offers, attached to this account. Each press is
 * an attempt with a key of its own, except after a lost answer: the cloud may have created
 * that attempt, so the next press sends its key again and the cloud answers with what it
 * holds. The toast names what the cloud answered; a draft changed meanwhile is told to have
 * gone unused, the first one created as it was.
 */
function CreateAttachedDialog({ shop, onClose, onCreated }: { shop: Shop; onClose: () => void; onCreated: () => void }) {
  const { t } = useTranslation("accounts");
  const platforms = useCloudRead(["link-platforms", shop.id], () => linkPlatforms(shop.id));
  const [draft, setDraft] = useState<AttachedAccountDraft>(EMPTY_DRAFT);
  const [lost, setLost] = useState<LostAttempt | null>(null);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<unknown>(null);
  const field = (k: keyof AttachedAccountDraft) => (e: { currentTarget: { value: string } }) => setDraft({ ...draft, [k]: e.currentTarget.value });
  const ready = draft.platformId !== "" && draft.name.trim() !== "" && draft.loginUsername.trim() !== "";
  const changed = lost !== null && !sameDraft(lost.sent, draft);
  const submit = async () => {
    const sent = { ...draft, name: draft.name.trim(), loginUsername: draft.loginUsername.trim() };
    const key = lost?.key ?? newAttemptKey();
    setBusy(true);
    setFailed(null);
    try {
      const held = (await createAttachedAccount(shop.id, sent, key)).name || sent.name;
      if (lost !== null && held !== sent.name) note(t("linkRetry.createdFirst", { name: held, draft: sent.name }), "warning", 10_000);
      else note(t("links.created", { name: held }), "success");
      onCreated();
    } catch (error) {
      // An answer means the cloud holds nothing under the key; no answer means it may.
      setLost(error instanceof ApiError ? null : { key, sent: lost?.sent ?? sent });
      setFailed(error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal opened onClose={() => !busy && onClose()} title={t("links.createTitle")}>
      <Stack gap="sm" data-testid="link-create-dialog">
        {platforms.isError && <FailureNotice compact error={platforms.error} what={t("links.platformsWhat")} testId="link-platforms-error" />}
        <Select
          label={t("links.platform")}
          data={(platforms.data ?? []).map((p) => ({ value: p.id, label: p.name }))}
          value={draft.platformId || null}
          onChange={(v) => setDraft({ ...draft, platformId: v ?? "" })}
          data-testid="link-create-platform"
        />
        <TextInput label={t("links.name")} value={draft.name} onChange={field("name")} data-testid="link-create-name" />
        <TextInput label={t("workbench.loginUsername")} value={draft.loginUsername} onChange={field("loginUsername")} data-testid="link-create-login" />
        <PasswordInput label={t("workbench.loginPassword")} value={draft.loginPassword} onChange={field("loginPassword")} autoComplete="new-password" data-testid="link-create-password" />
        {failed !== null && <FailureNotice compact error={failed} what={t("links.createWhat")} testId="link-create-error" />}
        {lost !== null && changed && (
          <Text size="sm" c="orange" data-testid="link-create-lost-hint">
            {t("linkRetry.changedHint", { name: lost.sent.name })}
          </Text>
        )}
        <Group justify="flex-end">
          <Button loading={busy} disabled={!ready} onClick={() => void submit()} data-testid="link-create-submit">
            {t("links.create")}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}

function useAccountLinks(shopId: string) {
  const [links, setLinks] = useState<AccountLink[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    accountLinks(shopId).then(
      (l) => {
        setLinks(l);
        setError(null);
      },
      (e) => setError(failureText(e, i18next.t)),
    );
  }, [shopId]);
  useEffect(load, [load]);
  useReloadOnRecovery(error !== null, load);
  return { links, error, load };
}

export function AccountLinksCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const { links, error, load } = useAccountLinks(shop.id);
  const [clearing, setClearing] = useState<AccountLink | null>(null);
  const [creating, setCreating] = useState(false);
  const queryClient = useQueryClient();
  const confirm = useConfirm();
  const openLink = async (link: AccountLink) => {
    try {
      const result = await rawInvoke("open_attached_account_cmd", { parentId: shop.id, linkId: link.id, base: API_BASE, jwt: (await accessTokenForCall()) ?? "" });
      note(typeof result === "string" ? result : t("workbench.opened"), "success");
      load();
    } catch (e) {
      note(failureText(e, i18next.t, t("workbench.actionFailed")), "error");
    }
  };
  const remove = async (link: AccountLink) => {
    if (!(await confirm.ask({ title: t("detail.removeLinkTitle"), message: t("detail.removeLinkMessage", { name: link.name || link.id }), confirmLabel: t("detail.removeLink") }))) return;
    try {
      await removeAccountLink(shop.id, link.id);
      note(t("detail.linkRemoved"), "success");
      load();
    } catch (e) {
      note(failureText(e, i18next.t), "error");
    }
  };
  const created = () => {
    setCreating(false);
    load();
    void queryClient.invalidateQueries({ queryKey: ["account-activity", shop.id] });
  };
  return (
    <Card withBorder data-testid="account-links-card">
      <Group justify="space-between">
        <Text fw={600}>{t("detail.accountLinks")}</Text>
        <Button size="compact-sm" variant="light" onClick={() => setCreating(true)} data-testid="link-create">
          {t("links.createTitle")}
        </Button>
      </Group>
      {links?.length === 0 && (
        <Text size="sm" c="dimmed" mt="xs">
          {t("detail.noLinks")}
        </Text>
      )}
      {error && (
        <Text c="red" size="sm">
          {error}
        </Text>
      )}
      <Stack gap={4} mt="xs">
        {(links ?? []).map((link) => (
          <LinkRow key={link.id} shop={shop} link={link} onOpen={() => void openLink(link)} onClear={() => setClearing(link)} onRemove={() => void remove(link)} />
        ))}
      </Stack>
      {clearing && (
        <Modal opened onClose={() => setClearing(null)} title={t("workbench.clearSiteDialog", { name: clearing.name || clearing.id })}>
          <div data-testid="link-clear-dialog">
            <ClearDataPanel shop={shop} link={clearing} ask={confirm.ask} />
          </div>
        </Modal>
      )}
      {creating && <CreateAttachedDialog shop={shop} onClose={() => setCreating(false)} onCreated={created} />}
      {confirm.dialog}
    </Card>
  );
}
