// The publisher's developer certification: where the application stands, and the
// application itself while there is none waiting or granted (also after a refusal).
import { Alert, Button, Group, Loader, Stack, Text, TextInput, Textarea } from "@mantine/core";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../api/client";
import { FailureNotice } from "../../components/FailureNotice";
import { Cell, Detail } from "../../views/Cells";
import { applicationProblems, FIELDS, type Field } from "./application";

export const CERTIFICATION_STATUS = "/market/publisher/certification/status";

function Application() {
  const { t } = useTranslation(["market", "common"]);
  const queryClient = useQueryClient();
  const [form, setForm] = useState<Record<Field, string>>({ developerName: "", contactEmail: "", companyName: "", website: "", description: "" });
  const [problems, setProblems] = useState<Partial<Record<Field, string>>>({});
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<unknown>(null);
  const apply = async () => {
    const found = applicationProblems(form);
    setProblems(found);
    if (Object.keys(found).length > 0) return;
    setBusy(true);
    setFailed(null);
    try {
      const body = Object.fromEntries(FIELDS.map((f) => [f, form[f].trim()]).filter(([, v]) => v !== ""));
      await api.post("/market/publisher/certification/apply", body);
      await queryClient.invalidateQueries({ queryKey: ["resource", CERTIFICATION_STATUS] });
    } catch (error) {
      setFailed(error);
    } finally {
      setBusy(false);
    }
  };
  const input = (field: Field) => ({
    label: t([`fields.${field}`, `common:fields.${field}`]),
    value: form[field],
    error: problems[field] ? t(problems[field]!) : undefined,
    onChange: (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => {
      const value = e.currentTarget.value;
      setForm((f) => ({ ...f, [field]: value }));
    },
    "data-testid": `cert-field-${field}`,
  });
  return (
    <Stack gap="xs" maw={520} data-testid="cert-form">
      <Text size="sm">{t("certification.intro")}</Text>
      <TextInput required {...input("developerName")} />
      <TextInput required {...input("contactEmail")} />
      <TextInput {...input("companyName")} />
      <TextInput {...input("website")} />
      <Textarea {...input("description")} />
      <Group>
        <Button loading={busy} onClick={() => void apply()} data-testid="cert-apply">
          {t("certification.apply")}
        </Button>
      </Group>
      {failed !== null && <FailureNotice compact error={failed} what={t("certification.apply")} testId="cert-error" />}
    </Stack>
  );
}

export function CertificationPanel() {
  const { t } = useTranslation(["market", "common"]);
  const result = useQuery({ queryKey: ["resource", CERTIFICATION_STATUS], queryFn: () => api.get<unknown>(CERTIFICATION_STATUS) });
  if (result.isPending) return <Loader size="sm" data-testid="list-loading" />;
  if (result.isError) {
    return <FailureNotice error={result.error} what={t("certification.load")} testId="list-error" onRetry={() => void result.refetch()} />;
  }
  const reply = (result.data !== null && typeof result.data === "object" ? result.data : {}) as Record<string, unknown>;
  const status = typeof reply.status === "string" ? reply.status : "none";
  const open = status !== "pending" && status !== "approved";
  const shown = Object.keys(reply).some((k) => k !== "status");
  return (
    <Stack gap="md" data-testid="cert-panel" data-status={status}>
      <Group gap="xs">
        <Text fw={600}>{t("certification.status")}</Text>
        <span data-testid="cert-status">
          <Cell spec="status" row={{ status }} ns="market" />
        </span>
      </Group>
      {status === "pending" && (
        <Alert color="blue" data-testid="cert-pending">
          {t("certification.pending")}
        </Alert>
      )}
      {status === "approved" && (
        <Alert color="green" data-testid="cert-approved">
          {t("certification.approved")}
        </Alert>
      )}
      {status === "rejected" && (
        <Alert color="orange" data-testid="cert-rejected">
          {t("certification.rejected")}
        </Alert>
      )}
      {shown && <Detail value={reply} ns="market" fields={["developerName", "contactEmail", "companyName", "website", "submittedAt", "reviewedAt", "reason"]} />}
      {open && <Application />}
    </Stack>
  );
}
