// The terminal tab of a machine: a shell over SSH in a terminal widget, with the
// connecting, failed and closed overlays and reconnect. A failure shows the native side's
// text; a refused host key offers no reconnect (the same key would be refused again):
// its text says what to check and what to do.
import { Button, Loader, Stack, Text } from "@mantine/core";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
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
              {state === "failed" && failure && (
                <Text c="gray.3" size="sm" maw={640} ta="center" style={{ whiteSpace: "pre-wrap" }} data-testid="vm-terminal-reason">
                  {failure.text}
                </Text>
              )}
              {state === "failed" && failure?.hostKey ? (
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
