// The few fields an action asks for before it is sent (an invitation's e-mail, a group's new
// name): each is filled in, a required one must not be empty, and the values go as the body.
import { Button, Group, NumberInput, Select, Stack, TextInput } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";

export interface FormField {
  key: string;
  /** The field's words. */
  label: string;
  required?: boolean;
  /** Sent as a number (an empty one is left out). */
  number?: boolean;
  /** The value the field starts with (a row's current value). */
  initial?: string;
  /** Offered values to pick from, each with its words (in place of free text). */
  options?: FieldOption[];
  /** Values to pick from that the cloud holds, read when the form opens (`key` names them for the query cache). */
  choices?: { key: string; load: () => Promise<FieldOption[]> };
}

export interface FieldOption {
  value: string;
  label: string;
}

export type FormValues = Record<string, string | number>;

/** The values to send: trimmed texts, numbers as numbers, empty optional fields left out. */
export function formBody(fields: FormField[], values: Record<string, string>): FormValues {
  const out: FormValues = {};
  for (const f of fields) {
    const v = (values[f.key] ?? "").trim();
    if (v === "") continue;
    out[f.key] = f.number ? Number(v) : v;
  }
  return out;
}

/** The required fields left empty, and the number fields holding no number. */
export function formProblems(fields: FormField[], values: Record<string, string>): string[] {
  return fields
    .filter((f) => {
      const v = (values[f.key] ?? "").trim();
      return (f.required && v === "") || (f.number === true && v !== "" && !Number.isFinite(Number(v)));
    })
    .map((f) => f.key);
}

export function ActionForm({ fields, submit, busy, onSubmit }: { fields: FormField[]; submit: string; busy: boolean; onSubmit: (body: FormValues) => void }) {
  const { t } = useTranslation("common");
  const [values, setValues] = useState<Record<string, string>>(() => Object.fromEntries(fields.map((f) => [f.key, f.initial ?? ""])));
  const [shown, setShown] = useState<string[]>([]);
  const set = (key: string, value: string) => setValues((all) => ({ ...all, [key]: value }));
  const send = () => {
    const problems = formProblems(fields, values);
    setShown(problems);
    if (problems.length === 0) onSubmit(formBody(fields, values));
  };
  return (
    <Stack gap="xs" data-testid="action-form">
      {fields.map((f) =>
        f.options || f.choices ? (
          <ChoiceField key={f.key} field={f} value={values[f.key] ?? ""} onChange={(v) => set(f.key, v)} problem={shown.includes(f.key)} />
        ) : f.number ? (
          <NumberInput
            key={f.key}
            label={f.label}
            withAsterisk={f.required}
            value={values[f.key] ?? ""}
            onChange={(v) => set(f.key, String(v))}
            error={shown.includes(f.key) ? t("form.required") : undefined}
            data-testid={`form-${f.key}`}
          />
        ) : (
          <TextInput
            key={f.key}
            label={f.label}
            withAsterisk={f.required}
            value={values[f.key] ?? ""}
            onChange={(e) => set(f.key, e.currentTarget.value)}
            error={shown.includes(f.key) ? t("form.required") : undefined}
            data-testid={`form-${f.key}`}
          />
        ),
      )}
      <Group>
        <Button size="xs" loading={busy} onClick={send} data-testid="action-form-submit">
          {submit}
        </Button>
      </Group>
    </Stack>
  );
}

/**
 * A field picked from offered values. A value the form starts with that is not offered stays
 * offered under its own text; when the cloud's values cannot be read the field takes text.
 */
function ChoiceField({ field, value, onChange, problem }: { field: FormField; value: string; onChange: (v: string) => void; problem: boolean }) {
  const { t } = useTranslation("common");
  const loaded = useQuery({
    queryKey: ["form-choices", field.choices?.key ?? field.key],
    queryFn: () => field.choices!.load(),
    enabled: field.choices !== undefined,
  });
  const error = problem ? t("form.required") : undefined;
  if (field.choices && loaded.isError) {
    return <TextInput label={field.label} withAsterisk={field.required} value={value} onChange={(e) => onChange(e.currentTarget.value)} error={error} data-testid={`form-${field.key}`} />;
  }
  const offered = field.options ?? loaded.data ?? [];
  const data = value && !offered.some((o) => o.value === value) ? [...offered, { value, label: value }] : offered;
  return (
    <Select
      label={field.label}
      withAsterisk={field.required}
      data={data}
      value={value || null}
      onChange={(v) => onChange(v ?? "")}
      clearable={!field.required}
      disabled={field.choices !== undefined && loaded.isPending}
      error={error}
      data-testid={`form-${field.key}`}
    />
  );
}
