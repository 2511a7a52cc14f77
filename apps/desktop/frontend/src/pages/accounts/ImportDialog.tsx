// The account import: template download, a chosen file's preview, the cloud's bulk import
// with its summary, and one-by-one creation of the rows that did not make it.
import { Button, FileButton, Group, Modal, Stack, Table, Text } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../api/client";
import { importSummary, previewRows, retryErrorKey, TEMPLATE_TEXT, type ImportReply, type PreviewRow } from "../../accounts/importFile";
import { failureKind, failureText } from "../../wire/failure";
import { i18next } from "../../i18n";

interface RowState {
  row: PreviewRow;
  state: "pending" | "failed" | "created";
  error?: string;
}

function downloadTemplate(filename: string): void {
  const url = URL.createObjectURL(new Blob([TEMPLATE_TEXT], { type: "text/csv;charset=utf-8" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = filename;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/** The chosen file and its rows, the bulk import, and one row's creation again. */
function useImport(onImported: () => void) {
  const { t } = useTranslation("accounts");
  const [text, setText] = useState<string | null>(null);
  const [rows, setRows] = useState<RowState[]>([]);
  const [result, setResult] = useState<{ imported: number; failed: number } | null>(null);
  const [busy, setBusy] = useState(false);

  const choose = async (file: File | null) => {
    if (!file) return;
    const content = await file.text();
    setText(content);
    setRows(previewRows(content).map((row) => ({ row, state: "pending" })));
    setResult(null);
  };

  const runImport = async () => {
    if (text === null) return;
    setBusy(true);
    let reply: ImportReply | null = null;
    try {
      reply = await api.post<ImportReply>("/seller/shops/import/csv", { csv: text });
    } catch (error) {
      console.warn("[import] bulk import failed:", error);
    }
    const summary = importSummary(reply, rows.length);
    setResult(summary);
    // The reply holds counts only: rows the organisation still lacks by name are the failed ones.
    let known = new Set<string>();
    if (reply && summary.failed > 0) {
      try {
        const list = await api.get<{ items?: { name?: string }[] } | { name?: string }[]>("/seller/shops?limit=1000&offset=0");
        const items = Array.isArray(list) ? list : (list?.items ?? []);
        known = new Set(items.map((s) => s.name ?? ""));
      } catch {
        known = new Set();
      }
    }
    setRows((current) =>
      current.map((r) => ({ ...r, state: !reply || (summary.failed > 0 && !known.has(r.row.name)) ? "failed" : "created" })),
    );
    setBusy(false);
    onImported();
  };

  const retry = async (index: number) => {
    const { row } = rows[index]!;
    try {
      await api.post("/seller/shops", {
        name: row.name,
        platformId: row.platform,
        marketplace: row.marketplace,
        accountType: row.accountType,
        loginUsername: row.loginUsername,
        loginPassword: row.loginPassword,
        tags: row.tags,
      });
      setRows((current) => current.map((r, i) => (i === index ? { ...r, state: "created", error: undefined } : r)));
      onImported();
    } catch (error) {
      // A refusal that names a taken account or an unknown platform reads as such; a
      // conflict the cloud states in other words is a taken account too.
      const key = retryErrorKey(error instanceof Error ? error.message : "") ?? (failureKind(error) === "conflict" ? "import.duplicateAccount" : null);
      const shown = key ? t(key) : failureText(error, i18next.t);
      setRows((current) => current.map((r, i) => (i === index ? { ...r, state: "failed", error: shown } : r)));
    }
  };
  return { text, rows, result, busy, choose, runImport, retry };
}

export function ImportDialog({ onClose, onImported }: { onClose: () => void; onImported: () => void }) {
  const { t } = useTranslation("accounts");
  const { text, rows, result, busy, choose, runImport, retry } = useImport(onImported);
  return (
    <Modal opened onClose={onClose} title={t("import.title")} size="xl" data-testid="import-dialog">
      <Stack gap="sm">
        <Group>
          <Button variant="default" onClick={() => downloadTemplate(t("import.templateFilename"))} data-testid="import-template">
            {t("import.template")}
          </Button>
          <FileButton onChange={(file) => void choose(file)} accept=".csv,text/csv">
            {(props) => (
              <Button variant="light" {...props} data-testid="import-choose">
                {t("import.choose")}
              </Button>
            )}
          </FileButton>
        </Group>
        {text !== null && (
          <Text size="sm" data-testid="import-preview-count">
            {t("import.previewCount", { count: rows.length })}
          </Text>
        )}
        {rows.length > 0 && <PreviewTable rows={rows} onRetry={(i) => void retry(i)} />}
        {result && (
          <Text size="sm" data-testid="import-summary">
            {t("import.summary", { imported: result.imported, failed: result.failed })}
          </Text>
        )}
        <Group justify="flex-end">
          <Button disabled={text === null || rows.length === 0 || busy || result !== null} loading={busy} onClick={() => void runImport()} data-testid="import-run">
            {t("import.run")}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}

/** The file's rows, each with its outcome: created, or failed with its reason and a retry. */
function PreviewTable({ rows, onRetry }: { rows: RowState[]; onRetry: (index: number) => void }) {
  const { t } = useTranslation("accounts");
  return (
    <Table data-testid="import-preview">
      <Table.Tbody>
        {rows.map((r, i) => (
          <Table.Tr key={i} data-state={r.state}>
            <Table.Td>{r.row.name}</Table.Td>
            <Table.Td>{r.row.platform}</Table.Td>
            <Table.Td>{r.row.marketplace}</Table.Td>
            <Table.Td>{r.row.loginUsername}</Table.Td>
            <Table.Td>{r.row.tags.join(", ")}</Table.Td>
            <Table.Td>
              {r.state === "failed" && (
                <Group gap={4}>
                  <Button size="compact-xs" onClick={() => onRetry(i)} data-testid="import-retry">
                    {t("import.retry")}
                  </Button>
                  {r.error && (
                    <Text size="xs" c="red">
                      {r.error}
                    </Text>
                  )}
                </Group>
              )}
              {r.state === "created" && <Text size="xs">✓</Text>}
            </Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}
