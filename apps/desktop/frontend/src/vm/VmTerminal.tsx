// The terminal tab of a machine: a shell over SSH in a terminal widget, with the
// connecting, failed and closed overlays and reconnect. A failure speaks by the kind the
// native side gives it: a refused host key shows the native text (it says what to check)
// and offers no reconnect (the same key would be refused again); a refused login shows the
// native text and what to check; a machine not reached says what to check, its technical
// text behind the details toggle, as for a failure of no known kind.
import { Button, Code, Loader, Stack, Text } from "@mantine/core";
import i18next from "i18next";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { failureText } from "../wire/failure";
import { useTerminalAdapter } from "./adapter";
import { endAudit, fetchConnection, startAudit } from "./cloudCalls";
import { sessionIds, type RemoteFailure } from "./rules";
import { startTerminalSession, type TerminalState } from "./terminalSession";
import { createXtermWidget } from "./xtermWidget";
import "./vm.css";

// Session ids count the terminals opened in this page.
const nextSessionId = sessionIds();

export function VmTerminal({ vmId }: { vmId: string }) {
  const { t } = useTranslation("cloud");
  const adapter = useTerminalAdapter();
  const element = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<TerminalState>("connecting");
  const [sessionId, setSessionId] = useState("");
  const [attempt, setAttempt] = useState(0);
  const [failure, setFailure] = useState<RemoteFailure | null>(null);

  useEffect(() => {
    const host = element.current!;
    setFailure(null);
    const session = startTerminalSession({
      adapter,
      connect: () => fetchConnection(vmId),
      auditStart: startAudit,
      auditEnd: endAudit,
      sessionId: nextSessionId,
      createWidget: () => {
        host.replaceChildren();
        return createXtermWidget(host);
      },
      onState: setState,
      onFailure: setFailure,
    });
    setSessionId(session.sessionId);
    return () => session.dispose();
  }, [adapter, vmId, attempt]);

  return (
    <div className="vm-terminal" data-testid="vm-terminal" data-state={state} data-session={sessionId}>
      <div ref={element} className="vm-terminal-screen" data-testid="vm-terminal-screen" />
      {state !== "connected" && (
        <Stack className="vm-terminal-overlay" align="center" justify="center" gap="sm" data-testid="vm-terminal-overlay">
          {state === "connecting" ? (
            <>
              <Loader size="sm" />
              <Text c="gray.3">{t("vmDetail.connecting")}</Text>
            </>
          ) : (
            <>
              <Text c="gray.3" data-testid="vm-terminal-status">
                {t(state === "failed" ? "vmDetail.connFailed" : "vmDetail.disconnected")}
              </Text>
              {state === "failed" && failure && <FailureWords failure={failure} />}
              {state === "failed" && failure?.kind === "hostKey" ? (
                <Text c="yellow.4" size="sm" maw={640} ta="center" data-testid="vm-terminal-host-key">
                  {t("vmDetail.hostKeyNoReconnect")}
                </Text>
              ) : (
                <Button size="xs" onClick={() => setAttempt((n) => n + 1)} data-testid="vm-terminal-reconnect">
                  {t("vmDetail.reconnect")}
                </Button>
              )}
            </>
          )}
        </Stack>
      )}
    </div>
  );
}

/**
 * What a failed open says: the native text where it is written for the person (a refused
 * host key, a refused login, a text whose code says so), and what to do next; any other text stays
 * behind the details toggle and in the log.
 */
function FailureWords({ failure }: { failure: RemoteFailure }) {
  const { t } = useTranslation("cloud");
  const [open, setOpen] = useState(false);
  const personal = failure.kind === "hostKey" || failure.kind === "auth" || (failure.kind === "other" && failure.shown === true);
  const next = useMemo(() => {
    if (failure.kind === "auth") return t("vmDetail.authFailed");
    if (failure.kind === "unreachable") {
      console.warn(`[failure] terminal (unreachable): ${failure.text}`);
      return t("vmDetail.unreachable");
    }
    if (failure.kind === "other" && !personal) return failureText(failure.text, i18next.t);
    return null;
  }, [failure, personal, t]);
  return (
    <>
      {personal && (
        <Text c="gray.3" size="sm" maw={640} ta="center" style={{ whiteSpace: "pre-wrap" }} data-testid="vm-terminal-reason">
          {failure.text}
        </Text>
      )}
      {next && (
        <Text c="gray.3" size="sm" maw={640} ta="center" data-testid="vm-terminal-next">
          {next}
        </Text>
      )}
      {!personal && (
        <>
          <Button size="compact-xs" variant="subtle" color="gray" onClick={() => setOpen((o) => !o)} data-testid="vm-terminal-details-toggle">
            {t(open ? "errors:failure.hideDetails" : "errors:failure.details")}
          </Button>
          {open && (
            <Code block maw={640} data-testid="vm-terminal-detail">
              {failure.text}
            </Code>
          )}
        </>
      )}
    </>
  );
}
