// The browser binary's download state, shared by every screen: whether it is installed,
// being checked or downloaded, and how far the download is.
import { useSyncExternalStore } from "react";
import { API_BASE } from "../config";
import { accessTokenForCall } from "../auth/session";
import { desktopInvoke, isDesktop, listenNative } from "../native/bridge";
import { LOG_FILE_PATH } from "../native/pageLog";
import { CodedFailure } from "../native/failure";
import { DESKTOP_ONLY } from "./failures";
import { clampPercent } from "./rules";

export const BROWSER_KIND = "vorlix_browser";
export const DOWNLOAD_INCOMPLETE = "浏览器下载未完成，请重试";

/** Why a download failed, as the native download says it beside its text. */
export type DownloadCause = "no_connection" | "not_published" | "checksum" | "disk" | "unpack" | "cloud" | "other";
const CAUSES: readonly DownloadCause[] = ["no_connection", "not_published", "checksum", "disk", "unpack", "cloud", "other"];

/** The cause of a download's rejection ({message, cause}); anything else is "other". */
export function downloadCause(error: unknown): DownloadCause {
  if (error === null || typeof error !== "object") return "other";
  const cause = (error as { cause?: unknown }).cause;
  return typeof cause === "string" && (CAUSES as readonly string[]).includes(cause) ? (cause as DownloadCause) : "other";
}

// Any translate function (i18next's own, or a plain one in tests).
type Translate = (key: string, options?: Record<string, unknown>) => string;

/** What happened and what to do, in the person's words, by the failure's cause. */
export function downloadFailureText(error: unknown, translate: unknown): string {
  const t = translate as Translate;
  return t(`accounts:browserDownload.failed.${downloadCause(error)}`, { log: LOG_FILE_PATH });
}

export interface DownloadState {
  kind: string;
  installed: boolean;
  checking: boolean;
  downloading: boolean;
  percent: number;
  /** The last download's failure as it came (a native rejection keeps its code); none while none failed. */
  error: unknown;
  /** Why the last download failed; none while none did. */
  cause: DownloadCause | null;
  reason: string | null;
}

let state: DownloadState = {
  kind: BROWSER_KIND,
  installed: !isDesktop(),
  checking: isDesktop(),
  downloading: false,
  percent: 0,
  error: null,
  cause: null,
  reason: null,
};
const listeners = new Set<() => void>();
let listening = false;
let running: Promise<void> | null = null;

function set(next: Partial<DownloadState>): void {
  state = { ...state, ...next };
  for (const listener of [...listeners]) listener();
}

function listenOnce(): void {
  if (listening || !isDesktop()) return;
  listening = true;
  listenNative<{ browserKind?: string; kind?: string; percent?: unknown }>("browser-download-progress", (event) => {
    const kind = event?.browserKind ?? event?.kind ?? state.kind;
    if (kind !== state.kind) return;
    set({ downloading: true, checking: false, installed: false, percent: clampPercent(event?.percent, state.percent), error: null });
  });
  listenNative<{ browserKind?: string; kind?: string }>("browser-download-complete", (event) => {
    const kind = event?.browserKind ?? event?.kind ?? state.kind;
    if (kind === state.kind) void checkBrowser(kind, true);
  });
}

/**
 * Reads whether `kind`'s browser is here. The store then holds that kind: a check of another
 * kind than the one it held starts its state over (another kind's failure is not this one's).
 */
export async function checkBrowser(kind = BROWSER_KIND, force = false): Promise<void> {
  listenOnce();
  if (!isDesktop()) return;
  if (state.downloading && !force) return;
  set(kind === state.kind ? { checking: true } : { kind, checking: true, installed: false, percent: 0, error: null, cause: null, reason: null });
  try {
    const answer = await desktopInvoke<{ installed?: boolean; reason?: string | null }>("check_browser_installed", { browserKind: kind });
    const installed = Boolean(answer?.installed);
    set({ checking: false, installed, percent: installed ? 100 : 0, reason: answer?.reason ?? null });
  } catch (error) {
    console.warn("[browser-download] check failed:", error);
    set({ checking: false });
  }
}

export function downloadBrowser(kind = BROWSER_KIND): Promise<void> {
  if (running) return running;
  if (!isDesktop()) return Promise.reject(new CodedFailure("DESKTOP_ONLY", DESKTOP_ONLY));
  listenOnce();
  const run = (async () => {
    set({ kind, downloading: true, percent: 0, error: null, cause: null });
    try {
      const apiToken = (await accessTokenForCall()) ?? "";
      await desktopInvoke("download_browser", { params: { browserKind: kind, apiBase: API_BASE, apiToken } });
      set({ downloading: false });
      await checkBrowser(kind, true);
      // Downloaded, and still no usable browser: what was unpacked is not one.
      if (!state.installed) throw { message: state.reason || DOWNLOAD_INCOMPLETE, cause: "unpack" };
    } catch (error) {
      set({ downloading: false, error, cause: downloadCause(error) });
      throw error;
    }
  })();
  running = run.finally(() => {
    running = null;
  });
  return running;
}

/** The download state now, outside a component. */
export function currentDownload(): DownloadState {
  return state;
}

export function useBrowserDownload(): DownloadState {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => state,
    () => state,
  );
}
