// Pieces both cloud machine creation dialogs are built from: the steps, the error line,
// the "next" button, the selects of credential, region and machine type, the period and
// name inputs, and the table of a price reply in the person's words.
import { Alert, Button, Group, NumberInput, Select, Stepper, Table, TextInput, type ComboboxData } from "@mantine/core";
import i18next from "i18next";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { failureText } from "../wire/failure";
import { FailureDetails } from "../components/FailureDetails";
import { periodMonthsOf } from "./machineSelection";
import { quoteView } from "./quoteWords";

/**
 * A failure of the dialogs in the person's words: the cloud's reason for a refusal it
 * explained, else what went wrong and what to do; `fallback` is the dialog's own sentence
 * for a failure of no known kind.
 */
export const messageOf = (error: unknown, fallback?: string): string => failureText(error, i18next.t, fallback);

/** Steps of a dialog; a finished step can be gone back to, never one ahead. */
export function CreationSteps({ step, setStep, children }: { step: number; setStep: (step: number) => void; children: ReactNode }) {
  return (
    <Stepper active={step} onStepClick={(s) => s < step && setStep(s)} size="sm">
      {children}
    </Stepper>
  );
}

export function DialogError({ error, testId }: { error: string | null; testId: string }) {
  if (!error) return null;
  return (
    <Alert color="red" data-testid={testId}>
      {error}
    </Alert>
  );
}

export function NextButton({ disabled, onClick, testId }: { disabled: boolean; onClick: () => void; testId: string }) {
  const { t } = useTranslation("cloud");
  return (
    <Group justify="flex-end">
      <Button disabled={disabled} onClick={onClick} data-testid={testId}>
        {t("create.next")}
      </Button>
    </Group>
  );
}

interface ChoiceProps {
  data: ComboboxData;
  value: string;
  onChange: (value: string | null) => void;
  testId: string;
}

export function CredentialSelect({ data, value, onChange, testId }: ChoiceProps) {
  const { t } = useTranslation("cloud");
  return <Select label={t("create.credential")} data={data} value={value || null} onChange={onChange} data-testid={testId} />;
}

export function RegionSelect({ data, value, onChange, testId }: ChoiceProps) {
  const { t } = useTranslation("cloud");
  return <Select label={t("create.region")} searchable data={data} value={value || null} onChange={onChange} data-testid={testId} />;
}

export function InstanceTypeSelect({ data, value, onChange, testId }: ChoiceProps) {
  const { t } = useTranslation("cloud");
  return <Select label={t("create.instanceType")} searchable data={data} value={value || null} onChange={onChange} data-testid={testId} />;
}

/** The prepaid period in whole months, at least one. */
export function PeriodInput({ value, onChange, testId }: { value: number; onChange: (months: number) => void; testId?: string }) {
  const { t } = useTranslation("cloud");
  return <NumberInput label={t("create.period")} value={value} min={1} onChange={(v) => onChange(periodMonthsOf(v))} data-testid={testId} />;
}

export function NameInput({ value, onChange, testId }: { value: string; onChange: (name: string) => void; testId: string }) {
  const { t } = useTranslation("cloud");
  return <TextInput label={t("create.name")} value={value} onChange={(e) => onChange(e.currentTarget.value)} data-testid={testId} />;
}

/** The plain (not nested) values of a reply, in its order. */
/**
 * A price reply as rows of label and words; `children` adds rows after them. A field or
 * value without words shows under one neutral row, its raw form behind the details toggle.
 */
export function QuoteTable({ reply, testId, children }: { reply: unknown; testId: string; children?: ReactNode }) {
  const { t, i18n } = useTranslation("cloud");
  const view = quoteView(reply, t, i18n.language || "zh-CN");
  return (
    <Table data-testid={testId}>
      <Table.Tbody>
        {view.rows.map((row) => (
          <Table.Tr key={row.key} data-field={row.key}>
            <Table.Th>{row.label}</Table.Th>
            <Table.Td data-cloud={row.cloud ? "1" : undefined}>{row.text}</Table.Td>
          </Table.Tr>
        ))}
        {children}
        {view.other !== null && (
          <Table.Tr data-testid={`${testId}-other`}>
            <Table.Th>{t("quote.other")}</Table.Th>
            <Table.Td>
              <FailureDetails key={view.other} detail={view.other} testId={`${testId}-other`} />
            </Table.Td>
          </Table.Tr>
        )}
      </Table.Tbody>
    </Table>
  );
}

/** Whether a price reply holds anything to show. */
export const hasQuote = (reply: unknown): boolean => reply !== null && typeof reply === "object" && Object.keys(reply as object).length > 0;
