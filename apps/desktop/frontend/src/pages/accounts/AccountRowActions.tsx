// An account row's actions: the browser's button (complete the setup, download the browser,
// launch or stop), the one-click login with its phase toasts, the exit-IP binding, the
// trash's restore and delete for good, and the menu of the account's other pages.
import { ActionIcon, Button, Group, Menu } from "@mantine/core";
import { IconDots } from "@tabler/icons-react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { downloadBrowser, downloadFailureText, useBrowserDownload } from "../../browser/download";
import { runningBrowsers } from "../../browser/launch";
import { loading, note, replaceable, tr } from "../../browser/toasts";
import { desktopInvoke, isDesktop } from "../../native/bridge";
import { failureText, failureTextQuiet, peerFailureText } from "../../wire/failure";
import { useNativeEvent } from "../../native/events";
import { API_BASE } from "../../config";
import { accessTokenForCall } from "../../auth/session";
import { i18next } from "../../i18n";
import type { AccountTab, Shop } from "./shops";
import type { useBrowserControl } from "./useBrowserControl";
import type { AccountActions } from "./useAccountActions";
import { BUTTON_WIDTH, SIDE_BUTTON_WIDTH, WRAPPING } from "./accountTableLayout";

/** What a row's actions act with, the same for every row. */
export interface RowHandlers {
  tab: AccountTab;
  canManage: boolean;
  control: ReturnType<typeof useBrowserControl>;
  actions: AccountActions;
  bind: (shops: Shop[]) => void;
  editTags: (shop: Shop) => void;
  extensions: (shop: Shop) => void;
}

function BrowserButton({ shop, running, busy, onLaunch, onStop }: { shop: Shop; running: boolean; busy: boolean; onLaunch: () => void; onStop: () => void }) {
  const { t } = useTranslation("accounts");
  const navigate = useNavigate();
  const download = useBrowserDownload();
  if (!shop.browserProfileId) {
    return (
      <Button size="compact-sm" variant="default" w={BUTTON_WIDTH} styles={WRAPPING} onClick={() => navigate(`/accounts/${encodeURIComponent(shop.id)}`)} data-testid="complete-config">
        {t("completeConfig")}
      </Button>
    );
  }
  if (running) {
    return (
      <Button size="compact-sm" color="red" variant="light" w={BUTTON_WIDTH} styles={WRAPPING} loading={busy} onClick={onStop} data-testid="stop-browser">
        {t("stop")}
      </Button>
    );
  }
  if (download.checking || download.downloading || !download.installed) {
    const label = download.checking
      ? t("checkingBrowser")
      : download.downloading
        ? download.percent > 0
          ? `${Math.round(download.percent)}%`
          : t("downloadingBrowser")
        : t("downloadBrowser");
    return (
      <Button
        size="compact-sm"
        variant="light"
        w={BUTTON_WIDTH}
        styles={WRAPPING}
        loading={download.checking}
        disabled={download.checking || download.downloading}
        data-testid="download-browser"
        data-percent={download.percent}
        onClick={() =>
          void downloadBrowser().then(
            () => note(t("toast.browserDownloadDone"), "success"),
            (error) => {
              // The native side's text (a parser's complaint, an address) is for the log only;
              // the person reads the words of its cause.
              console.warn("[browser-download] failed:", error);
              note(downloadFailureText(error, i18next.t), "error", 10000);
            },
          )
        }
      >
        {label}
      </Button>
    );
  }
  return (
    <Button size="compact-sm" w={BUTTON_WIDTH} styles={WRAPPING} loading={busy} onClick={onLaunch} data-testid="launch-browser">
      {t("launch")}
    </Button>
  );
}

async function oneClickLogin(shop: Shop, start: (shop: Shop) => Promise<void>): Promise<void> {
  const hide = loading(tr("accounts:autoLogin.starting"));
  try {
    const url = (await runningBrowsers()).find((b) => b.accountId === shop.id)?.cdpUrl?.trim();
    if (!url) {
      hide();
      await start(shop);
      return;
    }
    const jwt = (await accessTokenForCall()) ?? "";
    await desktopInvoke("login_account_cmd", { shopId: shop.id, cdpUrl: url, base: API_BASE, jwt, locale: i18next.language });
  } catch (error) {
    note(`${tr("accounts:autoLogin.failed")}: ${failureText(error, i18next.t)}`, "error");
  } finally {
    hide();
  }
}

/** One toast per account for the automatic login's phases; each phase replaces the last. */
export function useAutoLoginToasts() {
  const { t } = useTranslation("accounts");
  useNativeEvent<{ shopId?: string; phase?: string; error?: string }>("auto-login-phase", (event) => {
    const id = `auto-login-${event?.shopId ?? ""}`;
    switch (event?.phase) {
      case "waiting-otp":
        replaceable(id, t("autoLogin.waitingOtp"), { icon: "📨" });
        break;
      case "submitting":
        replaceable(id, t("autoLogin.submitting"), { loading: true });
        break;
      case "done":
        replaceable(id, t("autoLogin.done"), { kind: "success" });
        break;
      case "already":
        replaceable(id, t("autoLogin.already"), { icon: "✅" });
        break;
      case "error":
        replaceable(id, `${t("autoLogin.failed")}: ${event.error ? peerFailureText(event.error, i18next.t, failureTextQuiet(event.error, i18next.t)) : t("toast.unknownError")}`, { kind: "error" });
        break;
    }
  });
}

export function RowActions({ shop, pid, ip, handlers }: { shop: Shop; pid: number | undefined; ip: string; handlers: RowHandlers }) {
  const { t } = useTranslation("accounts");
  const { tab, canManage, control, actions } = handlers;
  const start = (s: Shop) => control.start({ id: s.id, browserProfileId: s.browserProfileId, name: s.name });
  return (
    <Group gap={6} wrap="nowrap">
      {tab !== "trash" && (
        <BrowserButton
          shop={shop}
          running={pid !== undefined}
          busy={Boolean(control.busy[shop.id])}
          onLaunch={() => void start(shop)}
          onStop={() => void control.stop({ id: shop.id, browserProfileId: shop.browserProfileId, name: shop.name })}
        />
      )}
      {tab !== "trash" && isDesktop() && (
        <Button size="compact-sm" variant="default" w={SIDE_BUTTON_WIDTH} styles={WRAPPING} disabled={!shop.browserProfileId} onClick={() => void oneClickLogin(shop, start)} data-testid="auto-login">
          {t("autoLogin.action")}
        </Button>
      )}
      {tab !== "trash" && canManage && (
        <Button size="compact-sm" variant="light" w={SIDE_BUTTON_WIDTH} styles={WRAPPING} onClick={() => handlers.bind([shop])} data-testid="bind-ip">
          {ip ? t("actions.rebindIp") : t("actions.bindIp")}
        </Button>
      )}
      {tab === "trash" && canManage && (
        <>
          <Button size="compact-sm" variant="light" w={BUTTON_WIDTH} styles={WRAPPING} onClick={() => void actions.restore(shop)} data-testid="restore">
            {t("restore")}
          </Button>
          <Button size="compact-sm" variant="subtle" color="red" w={BUTTON_WIDTH} styles={WRAPPING} onClick={() => void actions.removeForever(shop)} data-testid="delete-forever">
            {t("actions.deleteForever")}
          </Button>
        </>
      )}
      {tab !== "trash" && <RowMenu shop={shop} running={pid !== undefined} handlers={handlers} />}
    </Group>
  );
}

/** The row's menu: focus its browser, the account's other pages, tags and delete. */
function RowMenu({ shop, running, handlers }: { shop: Shop; running: boolean; handlers: RowHandlers }) {
  const { t } = useTranslation("accounts");
  const navigate = useNavigate();
  const { canManage, control, actions } = handlers;
  // The fingerprint is its browser profile's: shown there; an account without one opens its workbench.
  const fingerprint = () =>
    shop.browserProfileId
      ? navigate(`/profiles?profileId=${encodeURIComponent(shop.browserProfileId)}&tab=fingerprint`)
      : navigate(`/accounts/${encodeURIComponent(shop.id)}#fingerprint`);
  return (
    <Menu position="bottom-end" withinPortal>
      <Menu.Target>
        <ActionIcon variant="subtle" aria-label={t("actions.more")} data-testid="row-menu">
          <IconDots size={16} />
        </ActionIcon>
      </Menu.Target>
      <Menu.Dropdown>
        {running && (
          <Menu.Item onClick={() => void control.start({ id: shop.id, browserProfileId: shop.browserProfileId, name: shop.name })} data-testid="action-focus">
            {t("actions.focus")}
          </Menu.Item>
        )}
        <Menu.Item onClick={fingerprint} data-testid="action-fingerprint">
          {t("actions.fingerprint")}
        </Menu.Item>
        <Menu.Item onClick={() => navigate(`/health?accountId=${encodeURIComponent(shop.id)}`)} data-testid="action-health">
          {t("actions.health")}
        </Menu.Item>
        <Menu.Item onClick={() => navigate(`/recordings?accountId=${encodeURIComponent(shop.id)}`)} data-testid="action-recordings">
          {t("actions.recordings")}
        </Menu.Item>
        <Menu.Item disabled={!shop.browserProfileId} onClick={() => handlers.extensions(shop)} data-testid="action-extensions">
          {t("actions.extensionSync")}
        </Menu.Item>
        {canManage && (
          <Menu.Item onClick={() => handlers.editTags(shop)} data-testid="action-tags">
            {t("actions.tags")}
          </Menu.Item>
        )}
        {canManage && (
          <Menu.Item color="red" onClick={() => void actions.remove(shop)} data-testid="action-delete">
            {t("delete")}
          </Menu.Item>
        )}
      </Menu.Dropdown>
    </Menu>
  );
}
