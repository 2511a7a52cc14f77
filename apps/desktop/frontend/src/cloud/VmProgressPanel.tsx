// A machine creation's progress: its phase, the instance and its public IPs, the
// operation's failure, and retry; polled while it runs.
import { Alert, Button, Group, Progress, Stack, Table, Text } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import i18next from "i18next";
import { api } from "../api/client";
import { peerFailureText } from "../wire/failure";
import { messageOf } from "./CreateVmParts";
import { MACHINE_LIST } from "./machineList";
import { exitIpText, PHASES, pollOperation, progressView, type Operation } from "./vmCreate";

export function ProgressPanel({ operation, setOperation }: { operation: Operation; setOperation: (op: Operation) => void }) {
  const { t } = useTranslation("cloud");
  const queryClient = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const id = operation.id;

  useEffect(() => {
    const path = `/cloud-vm-create/operations/${encodeURIComponent(id)}`;
    return pollOperation(
      () => api.get<Operation>(path),
      (op) => {
        setError(null);
        setOperation(op);
        if (op.status === "ready") void queryClient.invalidateQueries({ queryKey: MACHINE_LIST });
      },
      (e) => setError(messageOf(e)),
    );
  }, [id, round, queryClient, setOperation]);

  const view = progressView(operation.status);
  // The operation's own error is the cloud's account of it: shown when it is written for
  // the person, else the dialog's sentence with what to do (the text goes to the log).
  const operationError = useMemo(
    // A task's error is the cloud's free text and carries nothing else: its words are judged.
    () => (operation.error ? peerFailureText(operation.error, i18next.t, i18next.t("cloud:create.operationFailed")) : null),
    [operation.error],
  );
  const retry = async () => {
    try {
      await api.post(`/cloud-vm-create/operations/${encodeURIComponent(id)}/retry`);
      setRound((r) => r + 1);
    } catch (e) {
      setError(messageOf(e));
    }
  };

  return (
    <Stack data-testid="vm-progress">
      <Text fw={700} data-testid="vm-progress-title">
        {view.title}
      </Text>
      <Progress value={view.bar} color={view.warning ? "orange" : "blue"} data-testid="vm-progress-bar" data-value={view.bar} />
      <Group gap="xs">
        {PHASES.map((p, i) => (
          <Text key={p} size="sm" fw={i === view.phase ? 700 : 400} c={i <= view.phase ? undefined : "dimmed"}>
            {p}
          </Text>
        ))}
      </Group>
      <OperationTable operation={operation} />
      {(operation.error || error) && (
        <Alert color="red" data-testid="vm-progress-error">
          {operationError || error}
        </Alert>
      )}
      <Text size="sm" c="dimmed">
        {t("create.keepsRunning")}
      </Text>
      <Group>
        <Button variant="light" onClick={() => setRound((r) => r + 1)}>
          {t("create.refresh")}
        </Button>
        {view.retry && (
          <Button color="orange" onClick={() => void retry()} data-testid="vm-retry">
            {t("create.retry")}
          </Button>
        )}
      </Group>
    </Stack>
  );
}

/** The operation, its instance and public IP (each "pending" until known), and each IP's exit state. */
function OperationTable({ operation }: { operation: Operation }) {
  const { t } = useTranslation("cloud");
  return (
    <Table>
      <Table.Tbody>
        <Table.Tr>
          <Table.Th>{t("create.taskId")}</Table.Th>
          <Table.Td data-cloud="1">{operation.id}</Table.Td>
        </Table.Tr>
        <Table.Tr>
          <Table.Th>{t("create.instance")}</Table.Th>
          <Table.Td data-cloud={operation.instanceId ? "1" : undefined}>{operation.instanceId || t("create.instancePending")}</Table.Td>
        </Table.Tr>
        <Table.Tr>
          <Table.Th>IP</Table.Th>
          <Table.Td data-cloud={operation.publicIpAddress ? "1" : undefined}>{operation.publicIpAddress || t("create.ipPending")}</Table.Td>
        </Table.Tr>
        {(operation.ipStates ?? []).map((s) => (
          <Table.Tr key={s.ip}>
            <Table.Th>{s.ip}</Table.Th>
            <Table.Td>{exitIpText(s.status)}</Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}
