// A profile's automation tab: its browser started on its own, with the DevTools address
// a Playwright client connects to.
import { Button, Code, Group, Modal, Stack, Text } from "@mantine/core";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { launch, runningBrowsers, type RunningBrowser } from "../../browser/launch";
import { note } from "../../browser/toasts";
import { desktopInvoke } from "../../native/bridge";
import { failureText } from "../../wire/failure";
import { i18next } from "../../i18n";

export const NOT_READY = "浏览器状态未就绪，请刷新";

function elapsed(since: number, now: number): string {
  const s = Math.max(0, Math.floor((now - since) / 1000));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
}

export function AutomationPanel({ profileId, onClose }: { profileId: string; onClose: () => void }) {
  const { t } = useTranslation("profiles");
  const [entry, setEntry] = useState<(RunningBrowser & { since: number }) | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(Date.now());

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);

  const start = async () => {
    setBusy(true);
    setError(null);
    try {
      await launch({ id: profileId, browserProfileId: profileId }, { profileOnly: true });
      const found = (await runningBrowsers()).find((b) => b.profileId === profileId);
      if (!found || !found.cdpPort) {
        setError(NOT_READY);
        return;
      }
      setEntry({ ...found, since: Date.now() });
      note(t("playwrightTab.browserStarted", { pid: found.pid, port: found.cdpPort }), "success");
    } catch (e) {
      setError(failureText(e, i18next.t));
    } finally {
      setBusy(false);
    }
  };

  const stop = async () => {
    if (!entry) return;
    setBusy(true);
    try {
      await desktopInvoke("kill_browser", { pid: entry.pid });
      setEntry(null);
    } catch (e) {
      note(t("playwrightTab.stopFailed", { error: failureText(e, i18next.t) }), "error");
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal opened onClose={onClose} title={t("playwrightTab.title")} data-testid="automation-panel">
      <Stack gap="sm">
        {entry ? (
          <>
            <Text size="sm">
              {t("playwrightTab.port")}: <Code data-testid="automation-port">{entry.cdpPort}</Code>
            </Text>
            <Text size="sm">
              {t("playwrightTab.address")}: <Code data-testid="automation-address">{`ws://127.0.0.1:${entry.cdpPort}`}</Code>
            </Text>
            <Text size="sm">PID {entry.pid}</Text>
            <Text size="sm">
              {t("playwrightTab.uptime")}: {elapsed(entry.since, now)}
            </Text>
            <Group>
              <Button color="red" variant="light" loading={busy} onClick={() => void stop()} data-testid="automation-stop">
                {t("stop")}
              </Button>
            </Group>
          </>
        ) : (
          <Button loading={busy} onClick={() => void start()} data-testid="automation-start">
            {t("launch")}
          </Button>
        )}
        {error && (
          <Text size="sm" c="red" data-testid="automation-error">
            {error}
          </Text>
        )}
      </Stack>
    </Modal>
  );
}
