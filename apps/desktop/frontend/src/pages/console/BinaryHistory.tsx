// The versions a browser binary of one kind and platform has had, each but the current one
// with a rollback: asked first, then the binaries and this history are read again.
import { Badge, Button, Loader, Stack, Table, Text, Title } from "@mantine/core";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { FailureNotice } from "../../components/FailureNotice";
import { useConfirm } from "../../components/useConfirm";
import { useListClient } from "../../views/clients";
import { formatDate, rowsOf } from "../../views/rows";
import { binaryKindWords, binaryPlatformWords } from "./platformWords";

export function BinaryHistory({ kind, platform }: { kind: string; platform: string }) {
  const { t } = useTranslation(["platform", "common"]);
  const client = useListClient();
  const queryClient = useQueryClient();
  const { ask, dialog } = useConfirm();
  const base = `/platform/browser-binaries/${encodeURIComponent(kind)}/${encodeURIComponent(platform)}`;
  const history = useQuery({ queryKey: ["resource", `${base}/history`], queryFn: () => client.get<unknown>(`${base}/history`) });
  const [busy, setBusy] = useState<string | null>(null);
  const [failed, setFailed] = useState<unknown>(null);
  const [done, setDone] = useState<string | null>(null);
  const names = { kind: binaryKindWords(kind) ?? kind, platform: binaryPlatformWords(platform) ?? platform };

  const rollback = async (version: string) => {
    if (busy) return;
    const ok = await ask({
      title: t("binaries.rollbackConfirm.title"),
      message: t("binaries.rollbackConfirm.message", { ...names, version }),
      confirmLabel: t("binaries.rollbackConfirm.ok"),
    });
    if (!ok) return;
    setBusy(version);
    setFailed(null);
    setDone(null);
    try {
      await client.post(`${base}/rollback/${encodeURIComponent(version)}`);
      setDone(t("binaries.rolledBack", { version }));
    } catch (error) {
      setFailed(error);
    } finally {
      // Also after a failure: the cloud may have moved on meanwhile.
      await queryClient.invalidateQueries({ queryKey: ["resource"] });
      setBusy(null);
    }
  };

  const rows = history.data === undefined ? null : rowsOf(history.data);
  return (
    <Stack gap="xs" data-testid="binary-history">
      <Title order={5}>{t("binaries.history")}</Title>
      {history.isPending && <Loader size="sm" />}
      {history.isError && (
        <FailureNotice compact error={history.error} what={t("binaries.loadHistory")} testId="binary-history-error" onRetry={() => void history.refetch()} />
      )}
      {rows !== null && rows.length === 0 && <Text c="dimmed">{t("common:state.empty")}</Text>}
      {rows !== null && rows.length > 0 && <VersionTable rows={rows} busy={busy} rollback={(version) => void rollback(version)} />}
      {done && (
        <Text size="sm" c="green" data-testid="binary-rollback-done">
          {done}
        </Text>
      )}
      {failed !== null && <FailureNotice compact error={failed} what={t("binaries.rollbackWhat")} testId="binary-rollback-error" />}
      {dialog}
    </Stack>
  );
}

/** A row per version: the current one marked, the others with a rollback. */
function VersionTable({ rows, busy, rollback }: { rows: Array<Record<string, unknown>>; busy: string | null; rollback: (version: string) => void }) {
  const { t, i18n } = useTranslation(["platform", "common"]);
  const lang = i18n.language === "en-US" ? "en-US" : "zh-CN";
  return (
    <Table>
      <Table.Thead>
        <Table.Tr>
          <Table.Th>{t("common:fields.version")}</Table.Th>
          <Table.Th>{t("fields.publishedAt")}</Table.Th>
          <Table.Th />
        </Table.Tr>
      </Table.Thead>
      <Table.Tbody>
        {rows.map((row, i) => {
          const version = typeof row.version === "string" || typeof row.version === "number" ? String(row.version) : null;
          const published = typeof row.publishedAt === "string" || typeof row.publishedAt === "number" ? formatDate(row.publishedAt, lang) : "";
          return (
            <Table.Tr key={version ?? i} data-testid="binary-version" data-version={version ?? ""}>
              <Table.Td>
                <span data-cloud="1">{version ?? "—"}</span>
              </Table.Td>
              <Table.Td>{published || "—"}</Table.Td>
              <Table.Td>
                {row.current === true ? (
                  <Badge variant="light" color="green" data-testid="binary-current">
                    {t("binaries.current")}
                  </Badge>
                ) : (
                  version !== null && (
                    <Button size="compact-xs" variant="light" color="orange" loading={busy === version} onClick={() => rollback(version)} data-testid="binary-rollback">
                      {t("binaries.rollback")}
                    </Button>
                  )
                )}
              </Table.Td>
            </Table.Tr>
          );
        })}
      </Table.Tbody>
    </Table>
  );
}
