// The compact window's accounts: search by account, IP or site; launch and stop; exit-IP
// binding; trash; and the way to an account's page in the full window.
import { Button, Group, Stack, Text, TextInput } from "@mantine/core";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { exitIpText } from "../accounts/families";
import { recordRecent } from "../accounts/recent";
import { api } from "../api/client";
import { launch, runningBrowsers, stopAccount } from "../browser/launch";
import { note } from "../browser/toasts";
import { isDesktop } from "../native/bridge";
import { failureText } from "../wire/failure";
import { i18next } from "../i18n";
import { BindIpDialog } from "./accounts/AccountDialogs";
import { listShops, type Shop } from "./accounts/shops";
import { useConfirm } from "./accounts/useConfirm";

const FAILURE_MS = 5_000;

/** The accounts matching the search, read again after a change. */
function useCompactList(search: string) {
  const [shops, setShops] = useState<Shop[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [generation, setGeneration] = useState(0);
  const reload = useCallback(() => setGeneration((g) => g + 1), []);
  useEffect(() => {
    let live = true;
    listShops({ tab: "all", search }).then(
      (list) => {
        if (!live) return;
        setShops(list);
        setError(null);
      },
      (e) => live && setError(failureText(e, i18next.t)),
    );
    return () => {
      live = false;
    };
  }, [search, generation]);
  return { shops, error, reload };
}

/** The accounts' browsers: which run (from "get_running_browsers" and this window's launches), launch and stop. */
function useCompactControl() {
  const { t } = useTranslation("compact");
  const [running, setRunning] = useState<Record<string, number>>({});
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  useEffect(() => {
    if (!isDesktop()) return;
    runningBrowsers().then(
      (list) => {
        const marks: Record<string, number> = {};
        for (const entry of list) if (entry.accountId && typeof entry.pid === "number") marks[entry.accountId] = entry.pid;
        setRunning((before) => ({ ...marks, ...before }));
      },
      (e) => console.warn("[compact] get_running_browsers failed:", e),
    );
  }, []);

  const hold = (id: string, on: boolean) => setBusy((b) => ({ ...b, [id]: on }));
  const start = async (shop: Shop) => {
    if (busy[shop.id]) return;
    hold(shop.id, true);
    try {
      const result = await launch({ id: shop.id, browserProfileId: shop.browserProfileId });
      if (result) {
        if (typeof result.pid === "number") setRunning((r) => ({ ...r, [shop.id]: result.pid as number }));
        recordRecent(shop.id);
      }
    } catch (e) {
      note(t("launchFailed", { error: failureText(e, i18next.t) }), "error", FAILURE_MS);
    } finally {
      hold(shop.id, false);
    }
  };
  const stop = async (shop: Shop) => {
    if (busy[shop.id]) return;
    hold(shop.id, true);
    try {
      await stopAccount(shop.id);
    } catch (e) {
      note(t("stopFailed", { error: failureText(e, i18next.t) }), "error", FAILURE_MS);
    } finally {
      setRunning(({ [shop.id]: _gone, ...rest }) => rest);
      hold(shop.id, false);
    }
  };
  return { running, busy, start, stop };
}

type CompactControl = ReturnType<typeof useCompactControl>;

export function AccountsTab({ onLeave }: { onLeave: (path: string) => void }) {
  const { t } = useTranslation("compact");
  const [search, setSearch] = useState("");
  const [binding, setBinding] = useState<Shop | null>(null);
  const { shops, error, reload } = useCompactList(search);
  const control = useCompactControl();
  const confirm = useConfirm();
  const trash = async (shop: Shop) => {
    if (!(await confirm.ask({ title: t("trash.title"), message: t("trash.message", { name: shop.name ?? shop.id }), confirmLabel: t("trash.confirm") }))) return;
    try {
      await api.delete(`/seller/shops/${encodeURIComponent(shop.id)}`);
      note(t("trash.done"), "success");
      reload();
    } catch (e) {
      note(t("trash.failed", { error: failureText(e, i18next.t) }), "error");
    }
  };

  return (
    <Stack gap="xs">
      <TextInput size="xs" placeholder={t("search")} value={search} onChange={(e) => setSearch(e.currentTarget.value)} data-testid="compact-search" />
      {error && (
        <Text c="red" size="sm">
          {error}
        </Text>
      )}
      {shops.length === 0 && !error && (
        <Text c="dimmed" size="sm" data-testid="compact-empty">
          {t("empty.accounts")}
        </Text>
      )}
      {shops.map((shop) => (
        <CompactRow key={shop.id} shop={shop} control={control} onBind={() => setBinding(shop)} onTrash={() => void trash(shop)} onDetail={() => onLeave(`/accounts/${encodeURIComponent(shop.id)}`)} />
      ))}
      {binding && <BindIpDialog shops={[binding]} onClose={() => setBinding(null)} onBound={() => (setBinding(null), reload())} />}
      {confirm.dialog}
    </Stack>
  );
}

interface RowProps {
  shop: Shop;
  control: CompactControl;
  onBind: () => void;
  onTrash: () => void;
  onDetail: () => void;
}

function CompactRow({ shop, control, onBind, onTrash, onDetail }: RowProps) {
  const { t } = useTranslation("compact");
  const pid = control.running[shop.id];
  const ip = exitIpText(shop.exitIp);
  return (
    <Stack gap={2} className="compact-row" data-testid="compact-row" data-account={shop.id} data-running={pid !== undefined ? "true" : "false"}>
      <Group justify="space-between" wrap="nowrap">
        <Stack gap={0} style={{ minWidth: 0 }}>
          <Text size="sm" fw={600} truncate data-cloud="1">
            {shop.name ?? shop.id}
          </Text>
          <Text size="xs" c="dimmed" truncate data-cloud="1">
            {[shop.platform ?? shop.platformId, shop.marketplace, ip].filter(Boolean).join(" · ")}
          </Text>
        </Stack>
        <Text size="xs" data-testid="compact-state">
          {pid !== undefined ? t("state.running", { pid }) : t("state.idle")}
        </Text>
      </Group>
      <Group gap={4} wrap="nowrap">
        {pid !== undefined ? (
          <Button size="compact-xs" color="red" variant="light" w={64} loading={control.busy[shop.id]} onClick={() => void control.stop(shop)} data-testid="compact-stop">
            {t("actions.stop")}
          </Button>
        ) : (
          <Button size="compact-xs" w={64} loading={control.busy[shop.id]} disabled={!shop.browserProfileId} onClick={() => void control.start(shop)} data-testid="compact-launch">
            {t("actions.launch")}
          </Button>
        )}
        <Button size="compact-xs" variant="light" w={64} onClick={onBind} data-testid="compact-bind-ip">
          {ip ? t("actions.changeIp") : t("actions.bindIp")}
        </Button>
        <Button size="compact-xs" variant="subtle" color="red" w={64} onClick={onTrash} data-testid="compact-trash">
          {t("actions.trash")}
        </Button>
        <Button size="compact-xs" variant="subtle" w={64} onClick={onDetail} data-testid="compact-detail">
          {t("actions.detail")}
        </Button>
      </Group>
    </Stack>
  );
}
