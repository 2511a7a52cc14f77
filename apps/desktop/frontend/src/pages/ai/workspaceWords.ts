// The AI workspace's words for the link's state, the thinking level and a failure.
import i18next from "i18next";
import type { GatewayStatus } from "../../ai/gatewayClient";
import { gatewayFailureText } from "../../ai/failureWords";
import type { ThinkLevel } from "../../ai/chat";

export function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Translate = (key: string, options?: any) => string;

/** The link's state in the person's words (the state itself stays on the badge as data-status). */
export function statusLabel(translate: unknown, status: GatewayStatus): string {
  const t = translate as Translate;
  switch (status) {
    case "open":
      return t("openclaw:workspace.status.open");
    case "connecting":
      return t("openclaw:workspace.status.connecting");
    case "reconnecting":
      return t("openclaw:workspace.status.reconnecting");
    case "error":
      return t("openclaw:workspace.status.error");
    default:
      return t("openclaw:workspace.status.closed");
  }
}

/** A thinking level in the person's words. */
export function thinkLabel(translate: unknown, level: ThinkLevel): string {
  const t = translate as Translate;
  if (level === "low") return t("openclaw:workspace.think.low");
  if (level === "high") return t("openclaw:workspace.think.high");
  return t("openclaw:workspace.think.medium");
}

/** A failure as the person reads it (the protocol's text stays in the log). */
export const failureWords = (error: unknown) => gatewayFailureText(error, i18next.t);
