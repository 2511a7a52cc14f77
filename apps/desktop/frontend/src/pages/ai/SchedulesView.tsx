// The gateway's scheduled jobs: list, add, pause or resume, run now, remove, and each
// job's recent runs.
import { Alert, Badge, Button, Group, Stack, Text } from "@mantine/core";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { GatewayClient } from "../../ai/gatewayClient";
import { gatewayFailureText } from "../../ai/failureWords";
import { i18next } from "../../i18n";
import type { AgentInfo } from "../../ai/userConfig";
import { cronJobs, cronListRequest, cronRuns, dialectOf, runStatusText, type CronJob, type CronRun } from "../../ai/views";
import { CronForm, useCronForm } from "./CronForm";

function when(at: number | null): string {
  return at === null ? "-" : new Date(at).toLocaleString();
}

/** The jobs (read on every connect and every "cron" event) and the runs of the one opened. */
function useCronJobs(client: GatewayClient) {
  const [jobs, setJobs] = useState<CronJob[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [runs, setRuns] = useState<CronRun[] | null>(null);
  const openRef = useRef(open);
  openRef.current = open;

  const loadRuns = useCallback(
    (jobId: string) => {
      client.call("cron.runs", { jobId, limit: 50 }).then(
        (payload) => openRef.current === jobId && setRuns(cronRuns(payload)),
        (e: unknown) => openRef.current === jobId && setError(gatewayFailureText(e, i18next.t)),
      );
    },
    [client],
  );

  const load = useCallback(() => {
    const request = cronListRequest(dialectOf(client.features.methods));
    client.call(request.method, request.params).then(
      (payload) => {
        setJobs(cronJobs(payload, i18next.t));
        setError(null);
      },
      (e: unknown) => setError(gatewayFailureText(e, i18next.t)),
    );
    if (openRef.current) loadRuns(openRef.current);
  }, [client, loadRuns]);

  useEffect(() => client.onConnect(load), [client, load]);
  useEffect(() => client.subscribe("cron", load), [client, load]);

  const act = async (method: string, params: Record<string, unknown>) => {
    try {
      await client.call(method, params);
      setError(null);
    } catch (e) {
      setError(gatewayFailureText(e, i18next.t));
    }
    load();
  };

  const toggleRuns = (jobId: string) => {
    const next = open === jobId ? null : jobId;
    setOpen(next);
    setRuns(null);
    if (next) loadRuns(next);
  };
  return { jobs, error, open, runs, load, act, toggleRuns };
}

type CronJobs = ReturnType<typeof useCronJobs>;

export function SchedulesView({ client, agents }: { client: GatewayClient; agents: AgentInfo[] }) {
  const { t } = useTranslation("openclaw");
  const cron = useCronJobs(client);
  const form = useCronForm(client, cron.load);
  return (
    <Stack gap="xs" data-testid="schedules-view">
      <Text fw={600}>{t("views.schedules.title")}</Text>
      {cron.error && (
        <Alert color="red" data-testid="view-error">
          {cron.error}
        </Alert>
      )}
      {cron.jobs !== null && cron.jobs.length === 0 && (
        <Text c="dimmed" data-testid="view-empty">
          {t("views.schedules.empty")}
        </Text>
      )}
      {cron.jobs?.map((job) => <JobCard key={job.id} job={job} cron={cron} onEdit={() => form.edit(job)} />)}
      <CronForm form={form} agents={agents} />
    </Stack>
  );
}

function JobCard({ job, cron, onEdit }: { job: CronJob; cron: CronJobs; onEdit: () => void }) {
  const { t } = useTranslation("openclaw");
  const { act } = cron;
  return (
    <Stack gap={4} className="ai-card" data-testid="cron-job" data-id={job.id}>
      <Group justify="space-between" wrap="nowrap">
        <Group gap="xs" wrap="nowrap">
          <Text size="sm" fw={600} data-testid="cron-name" data-cloud="1">
            {job.name}
          </Text>
          <Badge color={job.enabled ? "green" : "gray"} data-testid="cron-state">
            {job.enabled ? t("views.schedules.states.enabled") : t("views.schedules.states.paused")}
          </Badge>
        </Group>
        <Group gap={4} wrap="nowrap">
          <Button size="compact-xs" variant="light" onClick={() => void act("cron.run", { id: job.id })} data-testid="cron-run">
            {t("views.schedules.runNow")}
          </Button>
          <Button size="compact-xs" variant="light" onClick={() => void act("cron.update", { id: job.id, patch: { enabled: !job.enabled } })} data-testid="cron-toggle">
            {job.enabled ? t("views.schedules.pause") : t("views.schedules.resume")}
          </Button>
          {job.draft && (
            <Button size="compact-xs" variant="subtle" onClick={onEdit} data-testid="cron-edit">
              {t("views.schedules.edit")}
            </Button>
          )}
          <Button size="compact-xs" variant="subtle" onClick={() => cron.toggleRuns(job.id)} data-testid="cron-runs">
            {t("views.schedules.runs")}
          </Button>
          <Button size="compact-xs" color="red" variant="subtle" onClick={() => void act("cron.remove", { id: job.id })} data-testid="cron-remove">
            {t("views.schedules.remove")}
          </Button>
        </Group>
      </Group>
      <Text size="xs" c="dimmed" data-testid="cron-schedule">
        {[job.schedule, job.agent, t("views.schedules.next", { at: when(job.nextRunAt) }), job.lastStatus && t("views.schedules.last", { status: runStatusText(job.lastStatus, t) })].filter(Boolean).join(" · ")}
      </Text>
      {job.message && (
        <Text size="xs" style={{ whiteSpace: "pre-wrap" }} data-cloud="1">
          {job.message}
        </Text>
      )}
      {cron.open === job.id && cron.runs !== null && <RunList runs={cron.runs} />}
    </Stack>
  );
}

function RunList({ runs }: { runs: CronRun[] }) {
  const { t } = useTranslation("openclaw");
  return (
    <Stack gap={2} data-testid="cron-run-list">
      {runs.length === 0 && (
        <Text size="xs" c="dimmed" data-testid="cron-runs-empty">
          {t("views.schedules.noRuns")}
        </Text>
      )}
      {runs.map((run) => (
        <Text key={run.id} size="xs" data-testid="cron-run-entry">
          {[when(run.startedAt), runStatusText(run.status, t), run.durationMs !== null ? t("views.schedules.duration", { ms: run.durationMs }) : "", run.summary].filter(Boolean).join(" · ")}
        </Text>
      ))}
    </Stack>
  );
}
