// The gateway's scheduled jobs: list, add, pause or resume, run now, remove, and each
// job's recent runs.
import { Alert, Badge, Button, Group, SegmentedControl, Stack, Text, TextInput, Textarea } from "@mantine/core";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { GatewayClient } from "../../ai/gatewayClient";
import { gatewayFailureText } from "../../ai/failureWords";
import { i18next } from "../../i18n";
import type { AgentInfo } from "../../ai/userConfig";
import { cronAddParams, cronJobs, cronListRequest, cronRuns, cronUpdateParams, dialectOf, runStatusText, type CronDraft, type CronJob, type CronRun } from "../../ai/views";

function when(at: number | null): string {
  return at === null ? "-" : new Date(at).toLocaleString();
}

const EMPTY_DRAFT: CronDraft = { name: "", agentId: "", kind: "cron", expr: "", message: "" };

export function SchedulesView({ client, agents }: { client: GatewayClient; agents: AgentInfo[] }) {
  const { t } = useTranslation("openclaw");
  const [jobs, setJobs] = useState<CronJob[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState<CronDraft>(EMPTY_DRAFT);
  const [formError, setFormError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  /** The job the form edits; null: the form adds a new one. */
  const [editing, setEditing] = useState<string | null>(null);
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

  const add = async () => {
    const built = editing ? cronUpdateParams(editing, draft, t) : cronAddParams(draft, t);
    if (!built.ok) {
      setFormError(built.error);
      return;
    }
    setFormError(null);
    setAdding(true);
    try {
      await client.call(editing ? "cron.update" : "cron.add", built.params);
      setDraft(EMPTY_DRAFT);
      setEditing(null);
      load();
    } catch (e) {
      setFormError(gatewayFailureText(e, i18next.t));
    } finally {
      setAdding(false);
    }
  };

  const toggleRuns = (jobId: string) => {
    const next = open === jobId ? null : jobId;
    setOpen(next);
    setRuns(null);
    if (next) loadRuns(next);
  };

  return (
    <Stack gap="xs" data-testid="schedules-view">
      <Text fw={600}>{t("views.schedules.title")}</Text>
      {error && (
        <Alert color="red" data-testid="view-error">
          {error}
        </Alert>
      )}
      {jobs !== null && jobs.length === 0 && (
        <Text c="dimmed" data-testid="view-empty">
          {t("views.schedules.empty")}
        </Text>
      )}
      {jobs?.map((job) => (
        <Stack key={job.id} gap={4} className="ai-card" data-testid="cron-job" data-id={job.id}>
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
                <Button
                  size="compact-xs"
                  variant="subtle"
                  onClick={() => {
                    setDraft(job.draft!);
                    setEditing(job.id);
                    setFormError(null);
                  }}
                  data-testid="cron-edit"
                >
                  {t("views.schedules.edit")}
                </Button>
              )}
              <Button size="compact-xs" variant="subtle" onClick={() => toggleRuns(job.id)} data-testid="cron-runs">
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
          {open === job.id && runs !== null && (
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
          )}
        </Stack>
      ))}
      <Stack gap={4} className="ai-card" data-testid="cron-form">
        <Text size="sm" fw={600} data-testid="cron-form-title">
          {editing ? t("views.schedules.form.edit") : t("views.schedules.form.add")}
        </Text>
        <TextInput size="xs" label={t("views.schedules.form.name")} value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.currentTarget.value })} data-testid="cron-form-name" />
        {agents.length > 0 && (
          <select value={draft.agentId} onChange={(e) => setDraft({ ...draft, agentId: e.currentTarget.value })} data-testid="cron-form-agent">
            <option value="">{t("views.schedules.form.defaultAgent")}</option>
            {agents.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name || a.id}
              </option>
            ))}
          </select>
        )}
        <SegmentedControl
          size="xs"
          value={draft.kind}
          onChange={(value) => setDraft({ ...draft, kind: value === "every" ? "every" : "cron" })}
          data={[
            { value: "cron", label: t("views.schedules.form.kindCron") },
            { value: "every", label: t("views.schedules.form.kindEvery") },
          ]}
          data-testid="cron-form-kind"
        />
        <TextInput
          size="xs"
          label={draft.kind === "cron" ? t("views.schedules.form.expr") : t("views.schedules.form.interval")}
          placeholder={draft.kind === "cron" ? "0 9 * * *" : "60"}
          value={draft.expr}
          onChange={(e) => setDraft({ ...draft, expr: e.currentTarget.value })}
          data-testid="cron-form-expr"
        />
        <Textarea size="xs" label={t("views.schedules.form.message")} autosize minRows={2} value={draft.message} onChange={(e) => setDraft({ ...draft, message: e.currentTarget.value })} data-testid="cron-form-message" />
        {formError && (
          <Text size="xs" c="red" data-testid="cron-form-error">
            {formError}
          </Text>
        )}
        <Group>
          <Button size="compact-sm" loading={adding} onClick={() => void add()} data-testid="cron-form-add">
            {editing ? t("views.schedules.form.save") : t("views.schedules.form.submit")}
          </Button>
          {editing && (
            <Button
              size="compact-sm"
              variant="subtle"
              onClick={() => {
                setEditing(null);
                setDraft(EMPTY_DRAFT);
                setFormError(null);
              }}
              data-testid="cron-form-cancel"
            >
              {t("views.schedules.form.cancel")}
            </Button>
          )}
        </Group>
      </Stack>
    </Stack>
  );
}
