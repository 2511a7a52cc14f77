// Opening outside links: in the desktop through the shell plugin's open command (http,
// https, mail and phone addresses only), in the web edition in a new tab.
import { isDesktop, rawInvoke } from "./bridge";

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
