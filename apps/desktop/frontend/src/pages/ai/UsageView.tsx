// Token and cost usage of the gateway by group, as a time series and as logs, with the
// gateway's status, health and the user's quota.
import { Alert, Badge, Group, SegmentedControl, Stack, Table, Text } from "@mantine/core";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { GatewayClient } from "../../ai/gatewayClient";
import { gatewayFailureText } from "../../ai/failureWords";
import { i18next } from "../../i18n";
import type { Quota } from "../../ai/rules";
import {
  USAGE_GROUPS,
  dialectOf,
  logsRequest,
  needsSession,
  timeseriesRequest,
  usageLogs,
  usagePoints,
  usageRequest,
  usageRows,
  usageTotals,
  type Granularity,
  type UsageGroup,
  type UsageLog,
  type UsagePoint,
} from "../../ai/views";

function sessionKeysOf(payload: unknown): string[] {
  const rows = (payload as { sessions?: unknown } | null)?.sessions;
  return Array.isArray(rows) ? rows.map((r) => (r as { key?: unknown })?.key).filter((k): k is string => typeof k === "string") : [];
}

/** The usage of the group with the status, health and quota, and the series and logs; each part read on every connect. */
function useUsage(client: GatewayClient, group: UsageGroup, granularity: Granularity, session: string | null) {
  const [usage, setUsage] = useState<unknown>(null);
  const [points, setPoints] = useState<UsagePoint[] | null>(null);
  const [logs, setLogs] = useState<UsageLog[] | null>(null);
  const [status, setStatus] = useState<Record<string, unknown> | null>(null);
  const [health, setHealth] = useState<Record<string, unknown> | null>(null);
  const [quota, setQuota] = useState<Quota | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});

  const fail = (part: string) => (e: unknown) => setErrors((all) => ({ ...all, [part]: gatewayFailureText(e, i18next.t) }));
  const done = (part: string) => setErrors((all) => Object.fromEntries(Object.entries(all).filter(([k]) => k !== part)));

  const loadSummary = useCallback(() => {
    const request = usageRequest(group, dialectOf(client.features.methods));
    client.call(request.method, request.params).then((p) => (setUsage(p), done("usage")), fail("usage"));
    client.call<Record<string, unknown>>("status").then((p) => (setStatus(p), done("status")), fail("status"));
    client.call<Record<string, unknown>>("health").then((p) => (setHealth(p), done("health")), fail("health"));
    // Not every gateway keeps quotas; then there is simply none to show.
    client.call<Quota>("quota.me").then(setQuota, () => setQuota(null));
  }, [client, group]);

  const loadSeries = useCallback(() => {
    const dialect = dialectOf(client.features.methods);
    if (needsSession(dialect) && !session) {
      setPoints(null);
      setLogs(null);
      return;
    }
    const series = timeseriesRequest(granularity, dialect, session);
    client.call(series.method, series.params).then((p) => (setPoints(usagePoints(p)), done("series")), fail("series"));
    const log = logsRequest(dialect, session);
    client.call(log.method, log.params).then((p) => (setLogs(usageLogs(p)), done("logs")), fail("logs"));
  }, [client, granularity, session]);

  useEffect(() => client.onConnect(loadSummary), [client, loadSummary]);
  useEffect(() => client.onConnect(loadSeries), [client, loadSeries]);
  return { usage, points, logs, status, health, quota, errors };
}

export function UsageView({ client, sessionKey, focusLogs }: { client: GatewayClient; sessionKey: string | null; focusLogs: number }) {
  const { t } = useTranslation("openclaw");
  const groupLabel = (group: UsageGroup) =>
    ({ model: t("views.usage.groups.model"), provider: t("views.usage.groups.provider"), agent: t("views.usage.groups.agent"), channel: t("views.usage.groups.channel") })[group];
  const [group, setGroup] = useState<UsageGroup>("model");
  const [granularity, setGranularity] = useState<Granularity>("day");
  const [session, setSession] = useState<string | null>(sessionKey);
  const logsRef = useRef<HTMLDivElement>(null);
  const { usage, points, logs, status, health, quota, errors } = useUsage(client, group, granularity, session);
  useEffect(() => {
    if (focusLogs > 0) logsRef.current?.scrollIntoView?.({ block: "start" });
  }, [focusLogs, logs]);

  const totals = usageTotals(usage);
  const sessions = [...new Set([...(sessionKey ? [sessionKey] : []), ...sessionKeysOf(usage)])];
  const bySession = needsSession(dialectOf(client.features.methods));
  return (
    <Stack gap="sm" data-testid="usage-view">
      <UsageHead status={status} health={health} quota={quota} />
      {Object.entries(errors).map(([part, text]) => (
        <Alert key={part} color="red" data-testid="view-error" data-part={part}>
          {text}
        </Alert>
      ))}
      <SegmentedControl size="xs" value={group} onChange={(v) => setGroup(v as UsageGroup)} data={USAGE_GROUPS.map((g) => ({ value: g, label: groupLabel(g) }))} data-testid="usage-group" />
      {totals && (
        <Text size="sm" data-testid="usage-totals">
          {`${t("views.usage.totals", { tokens: totals.tokens })}${totals.cost !== null ? ` · $${totals.cost.toFixed(4)}` : ""}`}
        </Text>
      )}
      <UsageRows usage={usage} group={group} />
      <Group gap="xs">
        <SegmentedControl
          size="xs"
          value={granularity}
          onChange={(v) => setGranularity(v === "hour" ? "hour" : "day")}
          data={[
            { value: "day", label: t("views.usage.granularity.day") },
            { value: "hour", label: t("views.usage.granularity.hour") },
          ]}
          data-testid="usage-granularity"
        />
        {bySession && (
          <select value={session ?? ""} onChange={(e) => setSession(e.currentTarget.value || null)} data-testid="usage-session">
            <option value="">{t("views.usage.pickSession")}</option>
            {sessions.map((key) => (
              <option key={key} value={key}>
                {key}
              </option>
            ))}
          </select>
        )}
      </Group>
      {bySession && !session && (
        <Text c="dimmed" size="sm" data-testid="usage-pick-session">
          {t("views.usage.pickSessionHint")}
        </Text>
      )}
      <UsageSeries points={points} />
      <div ref={logsRef}>
        <UsageLogs logs={logs} />
      </div>
    </Stack>
  );
}

function UsageHead({ status, health, quota }: { status: Record<string, unknown> | null; health: Record<string, unknown> | null; quota: Quota | null }) {
  const { t } = useTranslation("openclaw");
  return (
    <Group gap="xs">
      <Text fw={600}>{t("views.usage.title")}</Text>
      {health && (
        <Badge color={health.ok === false ? "red" : "green"} data-testid="usage-health">
          {health.ok === false ? t("views.usage.health.bad") : t("views.usage.health.ok")}
        </Badge>
      )}
      {status && typeof status.runtimeVersion === "string" && (
        <Text size="xs" c="dimmed" data-testid="usage-version">
          {status.runtimeVersion}
        </Text>
      )}
      {quota && (
        <Text size="xs" data-testid="usage-quota">
          {t("views.usage.quota", { used: quota.perUserDailyUsed ?? 0, limit: quota.perUserDailyLimit ?? 0, orgUsed: quota.dailyTokenUsed ?? 0, orgLimit: quota.dailyTokenLimit ?? 0 })}
        </Text>
      )}
    </Group>
  );
}

function UsageRows({ usage, group }: { usage: unknown; group: UsageGroup }) {
  const { t } = useTranslation("openclaw");
  const rows = usageRows(usage, group);
  if (usage !== null && rows.length === 0) {
    return (
      <Text c="dimmed" size="sm" data-testid="usage-empty">
        {t("views.usage.empty")}
      </Text>
    );
  }
  if (rows.length === 0) return null;
  return (
    <Table data-testid="usage-rows">
      <Table.Tbody>
        {rows.map((row) => (
          <Table.Tr key={row.label} data-testid="usage-row">
            <Table.Td data-cloud="1">{row.label}</Table.Td>
            <Table.Td>{row.tokens}</Table.Td>
            <Table.Td>{row.cost !== null ? `$${row.cost.toFixed(4)}` : ""}</Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}

function UsageSeries({ points }: { points: UsagePoint[] | null }) {
  const { t } = useTranslation("openclaw");
  if (points === null) return null;
  if (points.length === 0) {
    return (
      <Text c="dimmed" size="sm" data-testid="series-empty">
        {t("views.usage.noSeries")}
      </Text>
    );
  }
  const peak = Math.max(1, ...points.map((p) => p.tokens));
  return (
    <div className="ai-series" data-testid="usage-series">
      {points.map((point) => (
        <div key={point.at} className="ai-bar" title={`${new Date(point.at).toLocaleString()}: ${point.tokens}`} data-testid="series-point" data-tokens={point.tokens} style={{ height: `${Math.max(2, (point.tokens / peak) * 100)}%` }} />
      ))}
    </div>
  );
}

function UsageLogs({ logs }: { logs: UsageLog[] | null }) {
  const { t } = useTranslation("openclaw");
  return (
    <>
      <Text fw={600} size="sm">
        {t("views.usage.logs")}
      </Text>
      {logs !== null && logs.length === 0 && (
        <Text c="dimmed" size="sm" data-testid="logs-empty">
          {t("views.usage.noLogs")}
        </Text>
      )}
      {logs !== null && logs.length > 0 && (
        <Table data-testid="usage-logs">
          <Table.Tbody>
            {logs.map((log, i) => (
              <Table.Tr key={i} data-testid="usage-log">
                <Table.Td>{log.at !== null ? new Date(log.at).toLocaleString() : ""}</Table.Td>
                <Table.Td data-cloud="1">{log.model}</Table.Td>
                <Table.Td>{log.tokens ?? ""}</Table.Td>
                <Table.Td>{log.cost !== null ? `$${log.cost.toFixed(4)}` : ""}</Table.Td>
                <Table.Td style={{ whiteSpace: "pre-wrap" }} data-cloud="1">
                  {log.text}
                </Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
    </>
  );
}
