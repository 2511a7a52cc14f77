// Requests that reach the front end from outside the window: the command line's launch and
// close requests (forwarded by the control server) and shop deep links.
import { useEffect } from "react";
import { api } from "../api/client";
import { desktopInvoke, isDesktop, listenNative, rawInvoke } from "../native/bridge";
import { failureText } from "../wire/failure";
import { PageFailure } from "../wire/errors";
import { i18next } from "../i18n";
import { reportCode, reportText } from "./failures";
import { launch, runningBrowsers, stopAccount } from "./launch";
import { cliLaunchReply, parseShopLink, type ShopLink } from "./rules";
import { note, tr } from "./toasts";

interface Shop {
  id?: string;
  name?: string;
  browserProfileId?: string | null;
}

export const SHOP_NOT_BOUND = "店铺未绑定浏览器环境";
export const CONFIRM_IN_BROWSER = "请在店铺浏览器确认 Amazon 授权";
export const OPEN_SHOP_FAILED = "打开店铺失败：";

/** The operation id is the native side's number and goes back as it came. */
interface CliRequest {
  opId?: unknown;
  accountId?: string;
}

const shopPath = (id: string) => `/seller/shops/${encodeURIComponent(id)}`;

async function report(opId: unknown, outcome: { ok: true; data: unknown } | { ok: false; error: unknown }): Promise<void> {
  // A failure goes with its code beside its sentence; the command line prints the sentence.
  const args = outcome.ok
    ? { opId, ok: true, data: outcome.data, error: null, code: null }
    : { opId, ok: false, data: null, error: reportText(outcome.error), code: reportCode(outcome.error) };
  try {
    // The native side reads every key, null ones included.
    await rawInvoke("report_cli_op_result", args);
  } catch (error) {
    console.error("[cli-op] report failed:", error);
  }
}

export async function handleCliLaunch(request: CliRequest): Promise<void> {
  const opId = request?.opId;
  const accountId = String(request?.accountId ?? "");
  try {
    const shop = await api.get<Shop>(shopPath(accountId));
    // The command line is told what the window would show: an account without a browser
    // environment starts nothing, and that is a failure with its reason, not an "ok".
    if (!shop?.browserProfileId) throw new PageFailure("NOT_FOUND", tr("accounts:cliNoProfileLinked", { id: accountId }));
    const result = await launch({ id: accountId, browserProfileId: shop.browserProfileId });
    const running = (await runningBrowsers().catch(() => [])).find((b) => b.accountId === accountId);
    // A launch that returned nothing and left no browser running started nothing.
    if (!result && !running) throw new PageFailure("FAILED", tr("accounts:cliNothingLaunched", { id: accountId }));
    await report(opId, { ok: true, data: cliLaunchReply(result, running) });
  } catch (error) {
    await report(opId, { ok: false, error });
  }
}

export async function handleCliClose(request: CliRequest): Promise<void> {
  const opId = request?.opId;
  const accountId = String(request?.accountId ?? "");
  try {
    await api.get<Shop>(shopPath(accountId));
    await stopAccount(accountId);
    await report(opId, { ok: true, data: { closed: true } });
  } catch (error) {
    await report(opId, { ok: false, error });
  }
}

// One link per account at a time.
const handling = new Set<string>();

export async function handleShopLink(text: string): Promise<void> {
  const link: ShopLink | null = parseShopLink(text);
  if (!link || handling.has(link.accountId)) return;
  handling.add(link.accountId);
  try {
    const shop = await api.get<Shop>(shopPath(link.accountId));
    if (!shop?.browserProfileId) throw new PageFailure("NOT_FOUND", SHOP_NOT_BOUND);
    let authorization: { url?: string } | null = null;
    if (link.action === "authorize" && link.request) {
      authorization = await api.get<{ url?: string }>(
        `/ops/shops/${encodeURIComponent(link.accountId)}/authorization/${encodeURIComponent(link.request)}`,
      );
    }
    await launch({ id: link.accountId, browserProfileId: shop.browserProfileId }, { authorization: Boolean(authorization) });
    if (link.action === "authorize") {
      await desktopInvoke("open_shop_authorization_cmd", { accountId: link.accountId, url: authorization?.url ?? "" });
      note(CONFIRM_IN_BROWSER, "info");
    }
  } catch (error) {
    note(`${OPEN_SHOP_FAILED}${failureText(error, i18next.t)}`, "error");
  } finally {
    handling.delete(link.accountId);
  }
}

function linksOf(payload: unknown): string[] {
  if (Array.isArray(payload)) return payload.filter((u): u is string => typeof u === "string");
  if (typeof payload === "string") return [payload];
  return [];
}

/** From start-up to the app root's end: command-line requests and shop deep links. */
export function useBrowserRequests(ready: boolean): void {
  useEffect(() => {
    if (!ready || !isDesktop()) return;
    const offs = [
      listenNative<CliRequest>("seller:cli-launch-request", (p) => void handleCliLaunch(p)),
      listenNative<CliRequest>("seller:cli-close-request", (p) => void handleCliClose(p)),
      listenNative<unknown>("deep-link://new-url", (p) => linksOf(p).forEach((url) => void handleShopLink(url))),
    ];
    void rawInvoke("plugin:deep-link|get_current", {})
      .then((urls) => linksOf(urls).forEach((url) => void handleShopLink(url)))
      .catch((error) => console.warn("[deep-link] get_current failed:", error));
    return () => offs.forEach((off) => off());
  }, [ready]);
}
