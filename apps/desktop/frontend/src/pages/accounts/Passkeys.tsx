// The account's passkeys kept by the cloud: listed, one used or a new one registered in a
// marketplace tab of the account's browser (the user-presence check is native), one revoked,
// and the policy on this computer's own authenticators.
import { Alert, Button, Card, Group, Modal, Select, Stack, Switch, Table, Text, TextInput } from "@mantine/core";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../api/client";
import { failureText } from "../../wire/failure";
import { note } from "../../browser/toasts";
import { i18next } from "../../i18n";
import { desktopInvoke, isDesktop, rawInvoke } from "../../native/bridge";
import { statusText } from "../../views/Cells";
import type { Shop } from "./shops";

interface PasskeyInfo {
  enabled?: boolean;
  allowLocalPasskeys?: boolean;
  canManage?: boolean;
  canUse?: boolean;
  items?: { id: string; name?: string; rpId?: string; lastUsedAt?: string | null; status?: string }[];
}

interface PasskeyTarget {
  id: string;
  title?: string;
  origin?: string;
}

interface PasskeyRequest {
  purpose: "use" | "register";
  passkeyId: string | null;
  targets: PasskeyTarget[];
}

const passkeysPath = (shopId: string) => `/seller/shops/${encodeURIComponent(shopId)}/passkeys`;

/** The card's reading of the cloud, and its changes there, each followed by a new reading. */
function usePasskeys(shopId: string) {
  const [info, setInfo] = useState<PasskeyInfo | null>(null);
  const load = useCallback(() => {
    api.get<PasskeyInfo>(passkeysPath(shopId)).then(setInfo, () => setInfo(null));
  }, [shopId]);
  useEffect(load, [load]);
  const change = async (action: () => Promise<unknown>) => {
    try {
      await action();
      load();
    } catch (error) {
      note(failureText(error, i18next.t), "error");
    }
  };
  const revoke = (id: string) => change(() => api.delete(`/seller/shops/${encodeURIComponent(shopId)}/passkeys/${encodeURIComponent(id)}`));
  const setPolicy = (allow: boolean) => change(() => api.post(`${passkeysPath(shopId)}/policy`, { allowLocalPasskeys: allow }));
  return { info, load, revoke, setPolicy };
}

/** Runs one use or registration in the chosen tab; closes only when it is not running. */
function PasskeyDialog({ shop, request, onClose, onDone }: { shop: Shop; request: PasskeyRequest; onClose: () => void; onDone: () => void }) {
  const { t } = useTranslation("accounts");
  const [target, setTarget] = useState<string | null>(request.targets[0]?.id ?? null);
  const [name, setName] = useState("Vorlix Passkey");
  const [running, setRunning] = useState(false);
  const start = async () => {
    if (!target || !name.trim()) return;
    setRunning(true);
    try {
      const args = { accountId: shop.id, targetId: target, purpose: request.purpose, passkeyId: request.passkeyId, name: name.trim() };
      const answer = await desktopInvoke<{ message?: string }>("manage_account_passkey_cmd", args);
      note(answer?.message ?? "", "success");
      onDone();
    } catch (error) {
      note(failureText(error, i18next.t), "error");
    } finally {
      setRunning(false);
    }
  };
  return (
    <Modal
      opened
      onClose={() => !running && onClose()}
      closeOnClickOutside={!running}
      closeOnEscape={!running}
      withCloseButton={!running}
      title={request.purpose === "use" ? t("workbench.passkeyUse") : t("workbench.passkeyAdd")}
    >
      <Stack gap="sm">
        <Select label={t("workbench.amazonTab")} value={target} onChange={setTarget} data={request.targets.map((tab) => ({ value: tab.id, label: tab.title || tab.origin || tab.id }))} />
        {request.purpose === "register" && <TextInput label={t("workbench.passkeyName")} maxLength={80} value={name} onChange={(e) => setName(e.currentTarget.value)} />}
        {running && <Text size="sm">{t("workbench.passkeyConfirm")}</Text>}
        <Button loading={running} disabled={!target || !name.trim()} onClick={() => void start()}>
          {t("workbench.start")}
        </Button>
      </Stack>
    </Modal>
  );
}

function PasskeyRows({ info, canUse, onUse, onRevoke }: { info: PasskeyInfo; canUse: boolean; onUse: (id: string) => void; onRevoke: (id: string) => void }) {
  const { t } = useTranslation("accounts");
  return (
    <Table mt="xs">
      <Table.Tbody>
        {(info.items ?? []).map((item) => (
          <Table.Tr key={item.id}>
            <Table.Td data-cloud="1">{item.name}</Table.Td>
            <Table.Td data-cloud="1">{item.rpId}</Table.Td>
            <Table.Td data-testid="passkey-status">{statusText(item.status)}</Table.Td>
            <Table.Td>
              <Group gap={4}>
                <Button size="compact-xs" disabled={!canUse} onClick={() => onUse(item.id)}>
                  {t("workbench.use")}
                </Button>
                {info.canManage && (
                  <Button size="compact-xs" variant="subtle" color="red" onClick={() => onRevoke(item.id)}>
                    {t("workbench.revoke")}
                  </Button>
                )}
              </Group>
            </Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}

export function PasskeyCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const { info, load, revoke, setPolicy } = usePasskeys(shop.id);
  const [request, setRequest] = useState<PasskeyRequest | null>(null);
  if (!info?.enabled) return null;
  // The user-presence check is native (polkit on Linux): the card works wherever the
  // desktop's passkey commands are there.
  const supported = isDesktop();
  const open = async (purpose: "use" | "register", passkeyId: string | null) => {
    try {
      const targets = await rawInvoke("account_passkey_targets_cmd", { accountId: shop.id });
      const list = Array.isArray(targets) ? (targets as PasskeyTarget[]) : [];
      if (list.length === 0) note(t("workbench.passkeyNoTarget"), "warning");
      else setRequest({ purpose, passkeyId, targets: list });
    } catch (error) {
      note(failureText(error, i18next.t), "error");
    }
  };
  const canUse = supported && Boolean(info.canUse);
  return (
    <Card withBorder data-testid="passkey-card">
      <Group justify="space-between">
        <Text fw={600}>{t("workbench.passkeyTitle")}</Text>
        <Button size="compact-sm" disabled={!canUse || !info.canManage} onClick={() => void open("register", null)} data-testid="passkey-add">
          {t("workbench.passkeyAdd")}
        </Button>
      </Group>
      {!supported && (
        <Alert color="yellow" mt="xs">
          {t("workbench.passkeyUnsupported")}
        </Alert>
      )}
      {info.canManage && <Switch mt="xs" label={t("workbench.passkeyLocal")} checked={Boolean(info.allowLocalPasskeys)} onChange={(e) => void setPolicy(e.currentTarget.checked)} />}
      <PasskeyRows info={info} canUse={canUse} onUse={(id) => void open("use", id)} onRevoke={(id) => void revoke(id)} />
      {request && (
        <PasskeyDialog
          shop={shop}
          request={request}
          onClose={() => setRequest(null)}
          onDone={() => {
            setRequest(null);
            load();
          }}
        />
      )}
    </Card>
  );
}
