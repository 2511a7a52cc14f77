// A question put to the cloud from a list's page (a lookup, a preview, a recommendation): the
// few values it needs, then the cloud's answer shown beside the list, or what went wrong.
import { Button, Stack, Table, Text } from "@mantine/core";
import { useState } from "react";
import { FailureNotice } from "../../components/FailureNotice";
import { ActionForm, type FormField, type FormValues } from "../../views/ActionForm";
import { Cell, Detail, useLabels } from "../../views/Cells";
import { columnsOf, rowsOf } from "../../views/rows";
import { ResourceList, type ListSpec } from "../../views/ResourceView";
import { useListClient, type ListClient } from "../../views/clients";

export interface Question {
  /** Names the button (`list-action-<label>`). */
  label: string;
  /** The button's words. */
  text: string;
  fields: FormField[];
  /** Sends the values through the page's client; the answer is shown. */
  send: (client: ListClient, values: FormValues) => Promise<unknown>;
}

/** An answer that lists records, as a table of their fields that have words; any other as one record. */
function Answer({ value, ns }: { value: unknown; ns: string }) {
  const { t, label } = useLabels(ns);
  const rows = rowsOf(value);
  if (rows === null) return <Detail value={value} ns={ns} />;
  if (rows.length === 0) return <Text c="dimmed">{t("common:state.empty")}</Text>;
  const columns = columnsOf(rows, 40).filter((c) => label(c) !== null);
  return (
    <Table striped>
      <Table.Thead>
        <Table.Tr>
          {columns.map((c) => (
            <Table.Th key={c}>{label(c)}</Table.Th>
          ))}
        </Table.Tr>
      </Table.Thead>
      <Table.Tbody>
        {rows.map((row, i) => (
          <Table.Tr key={i}>
            {columns.map((c) => (
              <Table.Td key={c}>
                <Cell spec={c} row={row} ns={ns} />
              </Table.Td>
            ))}
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}

export function Ask({ question, ns }: { question: Question; ns: string }) {
  const client = useListClient();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState<unknown>(undefined);
  const [failed, setFailed] = useState<unknown>(null);
  const send = async (values: FormValues) => {
    setBusy(true);
    setFailed(null);
    setAnswer(undefined);
    try {
      setAnswer((await question.send(client, values)) ?? {});
    } catch (error) {
      setFailed(error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Stack gap="xs" data-testid={`ask-${question.label}`}>
      <div>
        <Button size="xs" variant="light" onClick={() => setOpen((o) => !o)} data-testid={`list-action-${question.label}`}>
          {question.text}
        </Button>
      </div>
      {open && <ActionForm fields={question.fields} busy={busy} submit={question.text} onSubmit={(values) => void send(values)} />}
      {failed !== null && <FailureNotice compact error={failed} what={question.text} testId="list-action-error" />}
      {answer !== undefined && (
        <div data-testid="ask-reply">
          <Answer value={answer} ns={ns} />
        </div>
      )}
    </Stack>
  );
}

/** A list with questions above it, as a tab's panel. */
export function withQuestions(spec: ListSpec, ns: string, questions: Question[]): ListSpec {
  const { label: _label, panel: _panel, ...list } = spec;
  return {
    ...spec,
    panel: (
      <Stack gap="md">
        {questions.map((q) => (
          <Ask key={q.label} question={q} ns={ns} />
        ))}
        <ResourceList {...list} ns={ns} />
      </Stack>
    ),
  };
}
