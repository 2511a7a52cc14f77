// The workspace's failures in the person's words, through the one failure rule: the
// gateway's own refusal is shown when it was written for the person; a protocol text
// ("ws not open", "rpc timeout: …", an English refusal) stays in the log and the person
// reads what happened to the link and what to do.
import { failureText, logFailure, failureWords, peerFailureText } from "../wire/failure";
import { GatewayCallError } from "./gatewayClient";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Translate = (key: string, options?: any) => string;

/** The words for a failed call of the workspace (a gateway call or a step around it). */
export function gatewayFailureText(error: unknown, translate: unknown): string {
  const t = translate as Translate;
  const failure = error instanceof GatewayCallError ? error.failure : "refused";
  const fallback = t(`errors:failure.gateway.${failure}`);
  // The gateway's refusal is its free text and carries nothing else.
  if (error instanceof GatewayCallError && error.failure === "refused") {
    logFailure(failureWords(error, t));
    return peerFailureText(error.message, t, fallback, true);
  }
  return failureText(error, t, fallback);
}

/** The words for a queued message's last failure, kept as the gateway's text with the queued item. */
export function queuedFailureText(lastError: string, translate: unknown): string {
  const t = translate as Translate;
  return peerFailureText(lastError, t, t("errors:failure.gateway.queued"), true);
}

/** The words for a run that ended in an error (the gateway's text is kept with the message). */
export function runFailureText(error: string, translate: unknown): string {
  const t = translate as Translate;
  return peerFailureText(error, t, t("errors:failure.gateway.run"), true);
}

/** The runtime gate's failure: the native rejection as its code words it, else the page's words. */
export function runtimeFailureText(error: unknown, translate: unknown): string {
  const t = translate as Translate;
  return failureText(error, t, t("errors:failure.runtime.what"));
}
