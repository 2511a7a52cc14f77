// Opening outside links: in the desktop through the shell plugin's open command (http,
// https, mail and phone addresses only), in the web edition in a new tab.
import { i18next } from "../i18n";
import { toast } from "../api/toast";
import { isDesktop, rawInvoke } from "../native/bridge";
import { failureText } from "../wire/failure";

/** "https:" for a link starting with "//", "https://" for a bare host; null for anything else. */
export function normaliseExternalUrl(raw: string): string | null {
  const link = raw.trim();
  if (!link) return null;
  let candidate = link;
  if (link.startsWith("//")) candidate = `https:${link}`;
  else if (!/^[a-z][a-z0-9+.-]*:/i.test(link)) {
    if (!/^[a-z0-9-]+(\.[a-z0-9-]+)+(:\d+)?([/?#].*)?$/i.test(link)) return null;
    candidate = `https://${link}`;
  }
  try {
    const url = new URL(candidate);
    return url.protocol === "https:" || url.protocol === "http:" ? url.toString() : null;
  } catch {
    return null;
  }
}

export async function openExternal(raw: string): Promise<void> {
  const url = normaliseExternalUrl(raw);
  if (!url) throw new Error("invalidUrl");
  if (isDesktop()) {
    await rawInvoke("plugin:shell|open", { path: url });
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

/** Opens a link for a button: an unusable link or a refused open is told in a toast. */
export async function openExternalLink(raw: string): Promise<void> {
  if (!normaliseExternalUrl(raw)) {
    toast(i18next.t("adminui:openExternal.invalidUrl", { defaultValue: "链接无效" }), "error");
    return;
  }
  try {
    await openExternal(raw);
  } catch (reason) {
    toast(`${i18next.t("adminui:openExternal.openFailed", { defaultValue: "无法打开链接" })}: ${failureText(reason, i18next.t)}`, "error");
  }
}
