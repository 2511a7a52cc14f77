// The extension-download toast shown around "launch_browser" while a profile's
// extensions are fetched.
import { Progress, Stack, Text } from "@mantine/core";
import { notifications } from "@mantine/notifications";
import { i18next } from "../i18n";
import { listenNative } from "../native/bridge";
import { failureText } from "../wire/failure";
import {
  finishExtensions,
  formatBytes,
  initialProgress,
  onExtensionEvent,
  overallPercent,
  type ExtensionEvent,
  type ExtensionProgress,
  type ExtensionResult,
} from "./rules";

const t = (key: string, options?: Record<string, unknown>) => i18next.t(`extensionSync:${key}`, options ?? {}) as string;

function body(state: ExtensionProgress): { title: string; message: React.ReactNode; color: string } {
  switch (state.phase) {
    case "downloading": {
      const bytes =
        state.bytesTotal && state.bytesDone !== null
          ? `${formatBytes(state.bytesDone)} / ${formatBytes(state.bytesTotal)} (${Math.round((state.bytesDone / state.bytesTotal) * 100)}%)`
          : t("downloading");
      return {
        title: `${t("title")} ${state.overallDone}/${state.overallTotal}`,
        color: "blue",
        message: (
          <Stack gap={4} data-testid="extension-toast">
            {state.cachedCount > 0 && <Text size="xs">{t("subtitleCached", { total: state.grandTotal, cached: state.cachedCount })}</Text>}
            <Progress value={overallPercent(state)} size="sm" />
            <Text size="xs">{state.currentName}</Text>
            <Text size="xs">{bytes}</Text>
          </Stack>
        ),
      };
    }
    case "done":
      return { title: t("doneTitle"), color: "green", message: <span data-testid="extension-toast">{t("doneMsg", { count: state.overallDone })}</span> };
    case "partial":
      return state.failedCount > 0
        ? {
            title: t("partialTitle"),
            color: "yellow",
            message: (
              <span data-testid="extension-toast">
                {t("partialMsg", { count: state.failedCount })} {state.firstFailName}: {state.firstFailError}
              </span>
            ),
          }
        : { title: t("externalTitle"), color: "yellow", message: <span data-testid="extension-toast">{t("externalMsg", { count: state.externalCount })}</span> };
    case "error":
      return { title: t("errorTitle"), color: "red", message: <span data-testid="extension-toast">{state.firstFailError}</span> };
  }
}

let serial = 0;

/** Runs the launch call inside the toast; the call's failure passes on unchanged. */
export async function showExtensionProgress<T extends { extensionResults?: ExtensionResult[] } | undefined>(
  profileId: string,
  installed: unknown[],
  call: () => Promise<T>,
): Promise<T> {
  const id = `extension-sync-${++serial}`;
  const names = new Map<string, string>();
  for (const item of installed as { id?: unknown; extensionId?: unknown; name?: unknown }[]) {
    const key = typeof item?.extensionId === "string" ? item.extensionId : typeof item?.id === "string" ? item.id : "";
    if (key && typeof item.name === "string") names.set(key, item.name);
  }
  let state = initialProgress(installed.length);
  let shown = false;
  const show = (autoClose: number | false) => {
    const view = body(state);
    if (shown) notifications.update({ id, ...view, autoClose, loading: false });
    else notifications.show({ id, ...view, autoClose, withCloseButton: autoClose !== false });
    shown = true;
  };
  const off = listenNative<ExtensionEvent>("extension-sync-progress", (event) => {
    if (!event || (event.profileId !== undefined && event.profileId !== profileId)) return;
    const step = onExtensionEvent(state, event, installed.length);
    state = step.state;
    if (step.show || shown) show(false);
  });
  try {
    const result = await call();
    const finished = finishExtensions(state, result?.extensionResults ?? [], names, shown);
    // An extension's own failure text is the native side's: it reads as the person's words.
    state = finished.state.firstFailError ? { ...finished.state, firstFailError: failureText(finished.state.firstFailError, i18next.t) } : finished.state;
    if (finished.showMs !== null) show(finished.showMs);
    return result;
  } catch (error) {
    state = { ...state, phase: "error", firstFailError: failureText(error, i18next.t) };
    if (shown) show(6000);
    throw error;
  } finally {
    off();
  }
}
