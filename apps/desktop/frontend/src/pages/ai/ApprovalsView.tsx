// Pending tool and plugin approvals of the gateway, decided here.
import { Alert, Badge, Button, Group, Stack, Text } from "@mantine/core";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { GatewayClient } from "../../ai/gatewayClient";
import { gatewayFailureText } from "../../ai/failureWords";
import { i18next } from "../../i18n";
import { APPROVAL_EVENTS, decideRequest, dialectOf, mergeApprovals, pendingRequest, type Approval, type Decision } from "../../ai/views";

const DECISIONS: Decision[] = ["allow-once", "allow-always", "deny"];

/** The pending approvals (read on every connect and every approval event), and deciding one. */
function useApprovals(client: GatewayClient) {
  const [approvals, setApprovals] = useState<Approval[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [decideError, setDecideError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  const load = useCallback(() => {
    const dialect = dialectOf(client.features.methods);
    const ask = (kind: "exec" | "plugin") => {
      const request = pendingRequest(kind, dialect);
      return client.call(request.method, request.params);
    };
    void Promise.allSettled([ask("exec"), ask("plugin")]).then(([exec, plugin]) => {
      const failed = [exec, plugin].find((r): r is PromiseRejectedResult => r.status === "rejected");
      setError(failed ? gatewayFailureText(failed.reason, i18next.t) : null);
      // A list that failed keeps what it showed before.
      setApprovals((shown) => {
        const kept = (kind: string) => (shown ?? []).filter((a) => a.kind === kind);
        return mergeApprovals(exec.status === "fulfilled" ? exec.value : kept("exec"), plugin.status === "fulfilled" ? plugin.value : kept("plugin"));
      });
    });
  }, [client]);

  useEffect(() => client.onConnect(load), [client, load]);
  useEffect(() => {
    const offs = APPROVAL_EVENTS.map((event) => client.subscribe(event, load));
    return () => offs.forEach((off) => off());
  }, [client, load]);

  const decide = async (approval: Approval, decision: Decision) => {
    const request = decideRequest(approval, decision, dialectOf(client.features.methods));
    setBusy(`${approval.kind}:${approval.id}`);
    try {
      await client.call(request.method, request.params);
      setApprovals((list) => list?.filter((a) => !(a.kind === approval.kind && a.id === approval.id)) ?? list);
      setDecideError(null);
    } catch (e) {
      setDecideError(gatewayFailureText(e, i18next.t));
    } finally {
      setBusy(null);
      load();
    }
  };
  return { approvals, error, decideError, busy, load, decide };
}

export function ApprovalsView({ client }: { client: GatewayClient }) {
  const { t } = useTranslation("openclaw");
  const { approvals, error, decideError, busy, load, decide } = useApprovals(client);
  return (
    <Stack gap="xs" data-testid="approvals-view">
      <Group justify="space-between">
        <Text fw={600}>{t("views.approvals.title")}</Text>
        <Button size="compact-xs" variant="subtle" onClick={load} data-testid="approvals-refresh">
          {t("views.approvals.refresh")}
        </Button>
      </Group>
      {[error, decideError].filter(Boolean).map((text, i) => (
        <Alert key={i} color="red" data-testid="view-error">
          {text}
        </Alert>
      ))}
      {approvals !== null && approvals.length === 0 && (
        <Text c="dimmed" data-testid="view-empty">
          {t("views.approvals.empty")}
        </Text>
      )}
      {approvals?.map((approval) => (
        <ApprovalCard key={`${approval.kind}:${approval.id}`} approval={approval} busy={busy === `${approval.kind}:${approval.id}`} onDecide={(decision) => void decide(approval, decision)} />
      ))}
    </Stack>
  );
}

function ApprovalCard({ approval, busy, onDecide }: { approval: Approval; busy: boolean; onDecide: (decision: Decision) => void }) {
  const { t } = useTranslation("openclaw");
  const decisionLabel = (decision: Decision) =>
    decision === "allow-once" ? t("views.approvals.decisions.allowOnce") : decision === "allow-always" ? t("views.approvals.decisions.allowAlways") : t("views.approvals.decisions.deny");
  return (
    <Stack gap={4} className="ai-card" data-testid="approval" data-kind={approval.kind} data-id={approval.id}>
      <Group gap="xs" wrap="nowrap">
        <Badge color={approval.kind === "exec" ? "orange" : "grape"}>{approval.kind === "exec" ? t("views.approvals.kinds.exec") : t("views.approvals.kinds.plugin")}</Badge>
        <Text size="sm" ff="monospace" style={{ whiteSpace: "pre-wrap", wordBreak: "break-all" }} data-testid="approval-summary" data-cloud="1">
          {approval.summary}
        </Text>
      </Group>
      {approval.detail && (
        <Text size="xs" c="dimmed" style={{ whiteSpace: "pre-wrap" }} data-cloud="1">
          {approval.detail}
        </Text>
      )}
      {(approval.agent || approval.sessionKey) && (
        <Text size="xs" c="dimmed" data-cloud="1">
          {[approval.agent, approval.sessionKey].filter(Boolean).join(" · ")}
        </Text>
      )}
      <Group gap="xs">
        {DECISIONS.map((decision) => (
          <Button
            key={decision}
            size="compact-xs"
            color={decision === "deny" ? "red" : "blue"}
            variant={decision === "allow-once" ? "filled" : "light"}
            loading={busy}
            onClick={() => onDecide(decision)}
            data-testid={`decide-${decision}`}
          >
            {decisionLabel(decision)}
          </Button>
        ))}
      </Group>
    </Stack>
  );
}
