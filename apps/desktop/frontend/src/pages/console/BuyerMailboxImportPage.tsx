// Bulk binding of buyer mailboxes from a CSV file, with the import's status.
import { Alert, Badge, Button, Code, FileButton, Group, List, Stack, Table, Text, Title } from "@mantine/core";
import { useEffect, useRef, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { api } from "../../api/client";
import { i18next } from "../../i18n";
import {
  errorText,
  importFinished,
  MAX_ROWS,
  overLimit,
  STATUS_FAILED,
  STATUS_INTERVAL_MS,
  TEMPLATE_NAME,
  TEMPLATE_TEXT,
  UPLOAD_FAILED,
  type ImportStatus,
} from "../../imports/buyerMailbox";
import { saveFile } from "../../views/saveFile";

const download = (name: string, text: string) => saveFile(new Blob([text], { type: "text/csv;charset=utf-8" }), name);

type Job = { importId: string; total: number };

/** The import's status, read every few seconds until it is finished; a failed read is told and ends the reading. */
function useImportStatus(job: Job | null, setError: (error: string) => void) {
  const [status, setStatus] = useState<ImportStatus | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (!job) return;
    let stopped = false;
    const poll = async () => {
      try {
        const reply = (await api.get<ImportStatus>(`/buyer/accounts/bulk-bind-email/${encodeURIComponent(job.importId)}/status`)) ?? {};
        if (stopped) return;
        setStatus(reply);
        if (importFinished(reply)) return;
      } catch (e) {
        if (stopped) return;
        setError(errorText(STATUS_FAILED, e, i18next.t));
        return;
      }
      timer.current = setTimeout(() => void poll(), STATUS_INTERVAL_MS);
    };
    void poll();
    return () => {
      stopped = true;
      if (timer.current) clearTimeout(timer.current);
    };
  }, [job, setError]);
  return [status, setStatus] as const;
}

export default function BuyerMailboxImportPage() {
  const { t } = useTranslation("enterprise");
  const [error, setError] = useState<string | null>(null);
  const [job, setJob] = useState<Job | null>(null);
  const [status, setStatus] = useImportStatus(job, setError);
  const [uploading, setUploading] = useState(false);

  const upload = async (file: File | null) => {
    if (!file) return;
    setError(null);
    setStatus(null);
    setJob(null);
    // A file over the limit is refused here, before anything is sent.
    if (overLimit(await file.text())) {
      setError(t("buyerImport.tooManyRows", { max: MAX_ROWS }));
      return;
    }
    const form = new FormData();
    form.append("file", file, file.name);
    setUploading(true);
    try {
      const reply = await api.post<Job>("/buyer/accounts/bulk-bind-email", form);
      setJob(reply);
    } catch (e) {
      setError(errorText(UPLOAD_FAILED, e, i18next.t));
    } finally {
      setUploading(false);
    }
  };

  return (
    <Stack gap="lg" data-testid="page">
      <Title order={2} data-testid="page-title">
        {t("buyerImport.title")}
      </Title>
      <ImportHints />
      <Group>
        <Button variant="light" onClick={() => download(TEMPLATE_NAME, TEMPLATE_TEXT)} data-testid="buyer-template">
          {t("buyerImport.template")}
        </Button>
        <FileButton onChange={(f) => void upload(f)} accept=".csv,text/csv">
          {(props) => (
            <Button {...props} loading={uploading} data-testid="buyer-upload">
              {t("buyerImport.upload")}
            </Button>
          )}
        </FileButton>
      </Group>
      {error && (
        <Alert color="red" data-testid="buyer-error">
          {error}
        </Alert>
      )}
      {job && <ImportProgress job={job} status={status} />}
    </Stack>
  );
}

/** What the file holds, column by column, and its limit. */
function ImportHints() {
  const { t } = useTranslation("enterprise");
  return (
    <List size="sm">
      <List.Item>
        <Trans t={t} i18nKey="buyerImport.hintBuyerId" components={{ code: <Code /> }} />
      </List.Item>
      <List.Item>
        <Trans t={t} i18nKey="buyerImport.hintAuthMode" components={{ code: <Code /> }} />
      </List.Item>
      <List.Item>
        <Trans t={t} i18nKey="buyerImport.hintProvider" components={{ code: <Code /> }} />
      </List.Item>
      <List.Item>{t("buyerImport.hintLimit")}</List.Item>
    </List>
  );
}

/** The import's counts so far, and a row per mailbox that failed. */
function ImportProgress({ job, status }: { job: Job; status: ImportStatus | null }) {
  const { t } = useTranslation("enterprise");
  const counts = status?.counts ?? {};
  const failures = status?.failures ?? [];
  return (
    <Stack gap="xs" data-testid="buyer-status">
      <Text size="sm">
        {t("buyerImport.job", { id: job.importId, total: job.total })}
      </Text>
      <Group gap="xs">
        <Badge color="green">{t("buyerImport.ok", { n: counts.ok ?? 0 })}</Badge>
        <Badge color="red">{t("buyerImport.failed", { n: counts.failed ?? 0 })}</Badge>
        <Badge color="blue">{t("buyerImport.probing", { n: counts.probing ?? 0 })}</Badge>
        <Badge color="gray">{t("buyerImport.pending", { n: counts.pending ?? 0 })}</Badge>
        {status && importFinished(status) && <Badge data-testid="buyer-done">{t("buyerImport.done")}</Badge>}
      </Group>
      {failures.length > 0 && (
        <Table data-testid="buyer-failures">
          <Table.Thead>
            <Table.Tr>
              <Table.Th>{t("buyerImport.rowNo")}</Table.Th>
              <Table.Th>login_email</Table.Th>
              <Table.Th>{t("buyerImport.error")}</Table.Th>
              <Table.Th>{t("buyerImport.attempts")}</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {failures.map((f) => (
              <Table.Tr key={`${f.rowNo}-${f.loginEmail}`}>
                <Table.Td>{String(f.rowNo)}</Table.Td>
                <Table.Td>{String(f.loginEmail ?? "")}</Table.Td>
                <Table.Td>{String(f.errorMsg ?? "")}</Table.Td>
                <Table.Td>{String(f.attempts ?? "")}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
    </Stack>
  );
}
