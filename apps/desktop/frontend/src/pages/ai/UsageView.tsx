// Token and cost usage of the gateway by group, as a time series and as logs, with the
// gateway's status, health and the user's quota.
import { Alert, Badge, Group, SegmentedControl, Stack, Table, Text } from "@mantine/core";
import { useCallback, useEffect, useRef, useState } from "react";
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

const GROUP_LABELS: Record<UsageGroup, string> = { model: "按模型", provider: "按服务商", agent: "按 Agent", channel: "按渠道" };

export function UsageView({ client, sessionKey, focusLogs }: { client: GatewayClient; sessionKey: string | null; focusLogs: number }) {
  const [group, setGroup] = useState<UsageGroup>("model");
  const [granularity, setGranularity] = useState<Granularity>("day");
  const [usage, setUsage] = useState<unknown>(null);
  const [points, setPoints] = useState<UsagePoint[] | null>(null);
  const [logs, setLogs] = useState<UsageLog[] | null>(null);
  const [status, setStatus] = useState<Record<string, unknown> | null>(null);
  const [health, setHealth] = useState<Record<string, unknown> | null>(null);
  const [quota, setQuota] = useState<Quota | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [session, setSession] = useState<string | null>(sessionKey);
  const logsRef = useRef<HTMLDivElement>(null);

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
  useEffect(() => {
    if (focusLogs > 0) logsRef.current?.scrollIntoView?.({ block: "start" });
  }, [focusLogs, logs]);

  const rows = usageRows(usage, group);
  const totals = usageTotals(usage);
  const sessions = [...new Set([...(sessionKey ? [sessionKey] : []), ...sessionKeysOf(usage)])];
  const peak = Math.max(1, ...(points ?? []).map((p) => p.tokens));
  const errorList = Object.entries(errors);

  return (
    <Stack gap="sm" data-testid="usage-view">
      <Group gap="xs">
        <Text fw={600}>用量</Text>
        {health && (
          <Badge color={health.ok === false ? "red" : "green"} data-testid="usage-health">
            {health.ok === false ? "异常" : "健康"}
          </Badge>
        )}
        {status && typeof status.runtimeVersion === "string" && (
          <Text size="xs" c="dimmed" data-testid="usage-version">
            {status.runtimeVersion}
          </Text>
        )}
        {quota && (
          <Text size="xs" data-testid="usage-quota">
            {`今日 ${quota.perUserDailyUsed ?? 0}/${quota.perUserDailyLimit ?? 0} · 企业 ${quota.dailyTokenUsed ?? 0}/${quota.dailyTokenLimit ?? 0}`}
          </Text>
        )}
      </Group>
      {errorList.map(([part, text]) => (
        <Alert key={part} color="red" data-testid="view-error" data-part={part}>
          {text}
        </Alert>
      ))}
      <SegmentedControl size="xs" value={group} onChange={(v) => setGroup(v as UsageGroup)} data={USAGE_GROUPS.map((g) => ({ value: g, label: GROUP_LABELS[g] }))} data-testid="usage-group" />
      {totals && (
        <Text size="sm" data-testid="usage-totals">
          {`合计 ${totals.tokens} Token${totals.cost !== null ? ` · $${totals.cost.toFixed(4)}` : ""}`}
        </Text>
      )}
      {usage !== null && rows.length === 0 && (
        <Text c="dimmed" size="sm" data-testid="usage-empty">
          暂无用量
        </Text>
      )}
      {rows.length > 0 && (
        <Table data-testid="usage-rows">
          <Table.Tbody>
            {rows.map((row) => (
              <Table.Tr key={row.label} data-testid="usage-row">
                <Table.Td>{row.label}</Table.Td>
                <Table.Td>{row.tokens}</Table.Td>
                <Table.Td>{row.cost !== null ? `$${row.cost.toFixed(4)}` : ""}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      <Group gap="xs">
        <SegmentedControl
          size="xs"
          value={granularity}
          onChange={(v) => setGranularity(v === "hour" ? "hour" : "day")}
          data={[
            { value: "day", label: "按天(30 天)" },
            { value: "hour", label: "按小时(2 天)" },
          ]}
          data-testid="usage-granularity"
        />
        {needsSession(dialectOf(client.features.methods)) && (
          <select value={session ?? ""} onChange={(e) => setSession(e.currentTarget.value || null)} data-testid="usage-session">
            <option value="">选择会话</option>
            {sessions.map((key) => (
              <option key={key} value={key}>
                {key}
              </option>
            ))}
          </select>
        )}
      </Group>
      {needsSession(dialectOf(client.features.methods)) && !session && (
        <Text c="dimmed" size="sm" data-testid="usage-pick-session">
          选择一个会话查看它的时间序列和日志
        </Text>
      )}
      {points !== null && points.length === 0 && (
        <Text c="dimmed" size="sm" data-testid="series-empty">
          暂无时间序列
        </Text>
      )}
      {points !== null && points.length > 0 && (
        <div className="ai-series" data-testid="usage-series">
          {points.map((point) => (
            <div key={point.at} className="ai-bar" title={`${new Date(point.at).toLocaleString()}: ${point.tokens}`} data-testid="series-point" data-tokens={point.tokens} style={{ height: `${Math.max(2, (point.tokens / peak) * 100)}%` }} />
          ))}
        </div>
      )}
      <div ref={logsRef}>
        <Text fw={600} size="sm">
          日志
        </Text>
        {logs !== null && logs.length === 0 && (
          <Text c="dimmed" size="sm" data-testid="logs-empty">
            暂无日志
          </Text>
        )}
        {logs !== null && logs.length > 0 && (
          <Table data-testid="usage-logs">
            <Table.Tbody>
              {logs.map((log, i) => (
                <Table.Tr key={i} data-testid="usage-log">
                  <Table.Td>{log.at !== null ? new Date(log.at).toLocaleString() : ""}</Table.Td>
                  <Table.Td>{log.model}</Table.Td>
                  <Table.Td>{log.tokens ?? ""}</Table.Td>
                  <Table.Td>{log.cost !== null ? `$${log.cost.toFixed(4)}` : ""}</Table.Td>
                  <Table.Td style={{ whiteSpace: "pre-wrap" }}>{log.text}</Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        )}
      </div>
    </Stack>
  );
}
