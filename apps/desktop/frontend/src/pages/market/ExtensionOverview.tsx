// One extension of the market: what it is, and the steps to use it in turn: purchase (when
// it costs money and is not bought yet), install, and run the installed copy, following the
// run until the cloud says how it ended.
import { Alert, Button, Card, Group, Loader, Stack, Text, Title } from "@mantine/core";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../api/client";
import { FailureDetails } from "../../components/FailureDetails";
import { FailureNotice } from "../../components/FailureNotice";
import { Cell, Detail } from "../../views/Cells";
import { rowsOf } from "../../views/rows";

/** Statuses of a run that are not its end: it is read again until it has one of the others. */
const UNDER_WAY = new Set(["running", "queued", "pending", "starting", "in_progress", "processing"]);
const FAILED = new Set(["failed", "error", "timeout", "timed_out", "cancelled", "canceled"]);

const text = (v: unknown): string | null => (typeof v === "string" || typeof v === "number" ? String(v) : null);

function RunResult({ runId }: { runId: string }) {
  const { t } = useTranslation(["market", "common"]);
  const path = `/market/runs/${encodeURIComponent(runId)}`;
  const result = useQuery({
    queryKey: ["market-run", runId],
    queryFn: () => api.get<Record<string, unknown> | null>(path),
    refetchInterval: (query) => (UNDER_WAY.has(String((query.state.data as Record<string, unknown> | null | undefined)?.status ?? "")) ? 2000 : false),
  });
  if (result.isPending) return <Loader size="sm" />;
  if (result.isError) return <FailureNotice compact error={result.error} what={t("run.load")} testId="ext-run-error" onRetry={() => void result.refetch()} />;
  const run = result.data ?? {};
  const status = String(run.status ?? "");
  const failed = FAILED.has(status);
  return (
    <Card withBorder padding="sm" data-testid="ext-run-result" data-status={status}>
      <Stack gap="xs">
        <Group gap="xs">
          <Text fw={600}>{t("run.title")}</Text>
          <Cell spec="status" row={{ status }} ns="market" />
        </Group>
        {UNDER_WAY.has(status) && <Text size="sm">{t("run.underWay")}</Text>}
        {status === "succeeded" || status === "success" || status === "completed" ? (
          <Text size="sm" c="green" data-testid="ext-run-done">
            {t("run.done")}
          </Text>
        ) : null}
        {failed && (
          <Alert color="red" p="xs" data-testid="ext-run-failed">
            <Stack gap={4}>
              <Text size="sm">{t("run.failed")}</Text>
              {text(run.error) && <FailureDetails detail={text(run.error)!} testId="ext-run" />}
            </Stack>
          </Alert>
        )}
        <Detail value={run} ns="market" fields={["startedAt", "finishedAt", "summary"]} />
      </Stack>
    </Card>
  );
}

export function ExtensionOverview({ id }: { id: string }) {
  const { t } = useTranslation(["market", "common"]);
  const queryClient = useQueryClient();
  const path = `/market/extensions/${encodeURIComponent(id)}`;
  const installsPath = `/market/installs?extensionId=${encodeURIComponent(id)}`;
  const extension = useQuery({ queryKey: ["resource", path], queryFn: () => api.get<Record<string, unknown> | null>(path) });
  const installs = useQuery({ queryKey: ["resource", installsPath], queryFn: () => api.get<unknown>(installsPath) });
  const [busy, setBusy] = useState<string | null>(null);
  const [failed, setFailed] = useState<{ action: string; error: unknown } | null>(null);
  const [runId, setRunId] = useState<string | null>(null);

  if (extension.isPending) return <Loader size="sm" data-testid="list-loading" />;
  if (extension.isError) {
    return <FailureNotice error={extension.error} what={t("detail.load")} testId="list-error" onRetry={() => void extension.refetch()} />;
  }
  const ext = extension.data ?? {};
  const install = (rowsOf(installs.data) ?? []).find((i) => String(i.extensionId) === id) ?? null;
  const installId = install ? text(install.id) : null;
  const price = typeof ext.price === "number" ? ext.price : 0;
  const mustBuy = price > 0 && ext.purchased !== true;

  const act = async (action: "purchase" | "install" | "run") => {
    if (busy) return;
    setBusy(action);
    setFailed(null);
    try {
      if (action === "run") {
        const run = await api.post<Record<string, unknown> | null>(`/market/installs/${encodeURIComponent(installId!)}/run`, {});
        const started = text(run?.id);
        if (started) {
          queryClient.setQueryData(["market-run", started], run);
          setRunId(started);
        }
      } else {
        await api.post(`${path}/${action}`);
      }
      await queryClient.invalidateQueries({ queryKey: ["resource"] });
    } catch (error) {
      setFailed({ action, error });
    } finally {
      setBusy(null);
    }
  };

  return (
    <Stack gap="md" data-testid="ext-overview">
      {text(ext.name) && (
        <Title order={3} data-cloud="1" data-testid="ext-name">
          {text(ext.name)}
        </Title>
      )}
      <Detail value={ext} ns="market" fields={["description", "category", "publisher", "version", "price", "purchased"]} />
      {install && (
        <Text size="sm" c="green" data-testid="ext-installed">
          {t("detail.installed")}
        </Text>
      )}
      {!install && mustBuy && <Text size="sm">{t("detail.buyFirst")}</Text>}
      <Group gap="xs">
        {mustBuy && (
          <Button size="xs" variant="light" loading={busy === "purchase"} onClick={() => void act("purchase")} data-testid="list-action-purchase">
            {t("common:rowActions.purchase")}
          </Button>
        )}
        {!install && (
          <Button size="xs" variant="light" loading={busy === "install"} onClick={() => void act("install")} data-testid="list-action-install">
            {t("common:rowActions.install")}
          </Button>
        )}
        {installId && (
          <Button size="xs" loading={busy === "run"} onClick={() => void act("run")} data-testid="ext-run">
            {t("common:rowActions.run")}
          </Button>
        )}
      </Group>
      {failed && <FailureNotice compact error={failed.error} what={t(`common:rowActions.${failed.action}`)} testId="list-action-error" />}
      {runId && <RunResult runId={runId} />}
    </Stack>
  );
}
