// The workspace's failures in the person's words, through the one failure rule: the
// gateway's own refusal is shown when it was written for the person; a protocol text
// ("ws not open", "rpc timeout: …", an English refusal) stays in the log and the person
// reads what happened to the link and what to do.
import { failureText, failureTextQuiet } from "../wire/failure";
import { GatewayCallError } from "./gatewayClient";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Translate = (key: string, options?: any) => string;

/** The words for a failed call of the workspace (a gateway call or a step around it). */
export function gatewayFailureText(error: unknown, translate: unknown): string {
  const t = translate as Translate;
  const failure = error instanceof GatewayCallError ? error.failure : "refused";
  return failureText(error, t, t(`errors:failure.gateway.${failure}`));
}

/** The words for a queued message's last failure, kept as text with the queued item. */
export function queuedFailureText(lastError: string, translate: unknown): string {
  const t = translate as Translate;
  return failureTextQuiet(lastError, t, t("errors:failure.gateway.queued"));
}

/** The words for a run that ended in an error (the gateway's text is kept with the message). */
export function runFailureText(error: string, translate: unknown): string {
  const t = translate as Translate;
  return failureTextQuiet(error, t, t("errors:failure.gateway.run"));
}

/** The runtime gate's failure: the native side's words when written for the person, else the page's. */
export function runtimeFailureText(error: string, translate: unknown): string {
  const t = translate as Translate;
  return failureText(error, t, t("errors:failure.runtime.what"));
}
