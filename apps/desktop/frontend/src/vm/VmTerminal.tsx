// The terminal tab of a machine: a shell over SSH in a terminal widget, with the
// connecting, failed and closed overlays and reconnect.
import { Button, Loader, Stack, Text } from "@mantine/core";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useTerminalAdapter } from "./adapter";
import { endAudit, fetchConnection, startAudit } from "./cloudCalls";
import { sessionIds } from "./rules";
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

  useEffect(() => {
    const host = element.current!;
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
              <Button size="xs" onClick={() => setAttempt((n) => n + 1)} data-testid="vm-terminal-reconnect">
                {t("vmDetail.reconnect")}
              </Button>
            </>
          )}
        </Stack>
      )}
    </div>
  );
}
