// The form of a scheduled job: adding one, or editing the one chosen from the list.
import { Button, Group, SegmentedControl, Stack, Text, TextInput, Textarea } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { GatewayClient } from "../../ai/gatewayClient";
import { gatewayFailureText } from "../../ai/failureWords";
import { i18next } from "../../i18n";
import type { AgentInfo } from "../../ai/userConfig";
import { cronAddParams, cronUpdateParams, type CronDraft, type CronJob } from "../../ai/views";

const EMPTY_DRAFT: CronDraft = { name: "", agentId: "", kind: "cron", expr: "", message: "" };

/** The form's draft, the job it edits (null: it adds a new one), and its sending. */
export function useCronForm(client: GatewayClient, load: () => void) {
  const { t } = useTranslation("openclaw");
  const [draft, setDraft] = useState<CronDraft>(EMPTY_DRAFT);
  const [formError, setFormError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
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
  const edit = (job: CronJob) => {
    setDraft(job.draft!);
    setEditing(job.id);
    setFormError(null);
  };
  const cancel = () => {
    setEditing(null);
    setDraft(EMPTY_DRAFT);
    setFormError(null);
  };
  return { draft, setDraft, formError, adding, editing, add, edit, cancel };
}

export function CronForm({ form, agents }: { form: ReturnType<typeof useCronForm>; agents: AgentInfo[] }) {
  const { t } = useTranslation("openclaw");
  const { draft, setDraft, editing } = form;
  return (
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
      {form.formError && (
        <Text size="xs" c="red" data-testid="cron-form-error">
          {form.formError}
        </Text>
      )}
      <Group>
        <Button size="compact-sm" loading={form.adding} onClick={() => void form.add()} data-testid="cron-form-add">
          {editing ? t("views.schedules.form.save") : t("views.schedules.form.submit")}
        </Button>
        {editing && (
          <Button size="compact-sm" variant="subtle" onClick={form.cancel} data-testid="cron-form-cancel">
            {t("views.schedules.form.cancel")}
          </Button>
        )}
      </Group>
    </Stack>
  );
}
