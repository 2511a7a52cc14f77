// The evidence package of a period: the audit trail of the organisation between two days,
// packed by the cloud and saved as one file named after the period.
import { Button, Card, Group, Stack, Text, TextInput } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api, query } from "../../api/client";
import { FailureNotice } from "../../components/FailureNotice";
import { saveFile } from "../../views/saveFile";
import { dayOf, evidenceFileName, periodProblem } from "./evidence";

export function EvidenceExport() {
  const { t } = useTranslation("compliance");
  const [to, setTo] = useState(() => dayOf(new Date()));
  const [from, setFrom] = useState(() => dayOf(new Date(Date.now() - 29 * 86_400_000)));
  const [tried, setTried] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<unknown>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const problem = periodProblem(from, to);
  const run = async () => {
    setTried(true);
    setSaved(null);
    if (problem) return;
    setBusy(true);
    setFailed(null);
    try {
      const blob = await api.getBlob(`/audit-logs/export${query({ format: "evidence", from, to })}`);
      const name = evidenceFileName(from, to);
      saveFile(blob, name);
      setSaved(name);
    } catch (error) {
      setFailed(error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card withBorder maw={640} data-testid="evidence-export">
      <Stack gap="sm">
        <Text fw={600}>{t("evidence.title")}</Text>
        <Text size="sm" c="dimmed">
          {t("evidence.hint")}
        </Text>
        <Group grow align="flex-start">
          <TextInput type="date" label={t("evidence.from")} value={from} max={to || undefined} onChange={(e) => setFrom(e.currentTarget.value)} data-testid="evidence-from" />
          <TextInput type="date" label={t("evidence.to")} value={to} min={from || undefined} onChange={(e) => setTo(e.currentTarget.value)} data-testid="evidence-to" />
        </Group>
        {tried && problem && (
          <Text size="sm" c="red" data-testid="evidence-invalid">
            {t(`evidence.invalid.${problem}`)}
          </Text>
        )}
        <Group>
          <Button loading={busy} onClick={() => void run()} data-testid="evidence-export-run">
            {t("evidence.export")}
          </Button>
          {saved && (
            <Text size="sm" c="green" data-testid="evidence-saved">
              {t("evidence.saved")} <span data-cloud="1">{saved}</span>
            </Text>
          )}
        </Group>
        {failed !== null && <FailureNotice compact error={failed} what={t("evidence.what")} testId="evidence-error" />}
      </Stack>
    </Card>
  );
}
