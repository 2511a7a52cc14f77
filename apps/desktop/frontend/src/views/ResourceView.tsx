// A list over one cloud endpoint with a labelled detail drawer, its empty and error states.
// Columns carry the page's words; values are formatted for the person (Cells.tsx); the
// cloud's own data is shown as text, never as markup.
import { Button, Checkbox, Drawer, Group, Loader, ScrollArea, Stack, Table, Tabs, Text, Title } from "@mantine/core";
import { IconInbox } from "@tabler/icons-react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Fragment, useState } from "react";
import { useTranslation } from "react-i18next";
import { FailureNotice } from "../components/FailureNotice";
import { Cell, Detail, isRecordId, useLabels } from "./Cells";
import { columnOf, columnsOf, rowsOf, type ColumnSpec } from "./rows";
import { useListClient, type ChangeMethod, type ListClient } from "./clients";
import { ActionForm, type FormField, type FormValues } from "./ActionForm";
import { useConfirm } from "../components/useConfirm";

/** An action on one row of a list, offered in the row's details: a cloud request on the row's path. */
export interface RowAction {
  /** Label key in the "common" namespace's "rowActions". */
  label: string;
  method?: "GET" | "POST" | ChangeMethod;
  /** Fields asked for first (their values are the body, over `body`'s); `row` gives their current values. */
  form?: (row: Record<string, unknown>) => FormField[];
  /** The request path for the row's id (already encoded). */
  path: (id: string, row: Record<string, unknown>) => string;
  /** Shown under the row's actions instead of sending a request (for the row's id, not encoded). */
  panel?: (id: string, row: Record<string, unknown>) => React.ReactNode;
  /** The body of the POST, for the row's id (not encoded). */
  body?: (id: string, row: Record<string, unknown>) => unknown;
  /** Saved as a file of this name (for the row's id, not encoded) instead of being shown. */
  download?: (id: string) => string;
  /** The button's words, when the page gives its own (else the label's in "common"). */
  text?: string;
  /** Offered only for rows this holds for (a suspended enterprise is restored, not suspended). */
  when?: (row: Record<string, unknown>) => boolean;
  /** Asked in the page's confirmation dialog first. */
  confirm?: (row: Record<string, unknown>) => { title: string; message: string; confirmLabel: string };
  /** Said once the action went through, in place of the cloud's reply. */
  done?: string;
}

/** An action on the rows the person chose: a POST whose body names them. */
export interface BatchAction {
  label: string;
  path: string;
  body: (ids: string[]) => unknown;
  /** The button's words, when the page gives its own (else the label's in "common"). */
  text?: string;
  /** Asked in the page's confirmation dialog first, for the number of rows chosen. */
  confirm?: (count: number) => { title: string; message: string; confirmLabel: string };
  /** Sends the action itself instead of the POST (for actions made row by row). */
  run?: (ids: string[]) => Promise<unknown>;
}

/** An action on a whole list: a request whose reply refreshes the list, or a file to save. */
export interface ListAction {
  label: string;
  path: string;
  /** Saved under this name instead of being sent as a POST. */
  download?: string;
  /** The button's words, when the page gives its own (else the label's in "common"). */
  text?: string;
  /** Fields asked for first; their values are the POST's body. */
  form?: FormField[];
  /** Said once the action went through. */
  done?: string;
  /** Asked in the page's confirmation dialog first. */
  confirm?: { title: string; message: string; confirmLabel: string };
}

export interface ListSpec {
  /** Label key of the tab, in the page's namespace. */
  label: string;
  path: string;
  /** The columns, in order; their labels are the "fields" of the page's namespace (else of "common"). */
  columns?: ColumnSpec[];
  /** The fields of a row's detail, in order (else every labelled field of the row). */
  fields?: ColumnSpec[];
  actions?: RowAction[];
  listActions?: ListAction[];
  /** Shown in place of the list (the path then only names the tab). */
  panel?: React.ReactNode;
  /** More of a row's detail, above its actions; `close` closes the detail. */
  detail?: (row: Record<string, unknown>, close: () => void) => React.ReactNode;
  /** The client of this list, when it is not the page's. */
  client?: ListClient;
  /** Actions on chosen rows; the rows then have a box to choose them. */
  batchActions?: BatchAction[];
  /** What names a row, when it is not its `id` (a binary is named by its kind and platform). */
  idOf?: (row: Record<string, unknown>) => string | null;
}

const plainId = (row: Record<string, unknown>): string | null => (typeof row.id === "string" || typeof row.id === "number" ? String(row.id) : null);

/** The buttons of some actions (labels from "rowActions") and the last one's failure. */
function ActionBar<A extends { label: string; text?: string }>(props: {
  actions: A[];
  busy: string | null;
  failed: { action: string; error: unknown } | null;
  kind: "row" | "list" | "batch";
  run: (a: A) => void;
}) {
  const { t } = useTranslation("common");
  return (
    <>
      <Group gap="xs">
        {props.actions.map((a) => (
          <Button key={a.label} size="xs" variant="light" loading={props.busy === a.label} onClick={() => props.run(a)} data-testid={`${props.kind}-action-${a.label}`}>
            {a.text ?? t([`rowActions.${a.label}`, `listTools.${a.label}`])}
          </Button>
        ))}
      </Group>
      {props.failed && (
        <FailureNotice
          compact
          error={props.failed.error}
          what={props.actions.find((a) => a.label === props.failed!.action)?.text ?? t([`rowActions.${props.failed.action}`, `listTools.${props.failed.action}`])}
          testId={`${props.kind}-action-error`}
        />
      )}
    </>
  );
}

function ListActions({ actions, client }: { actions: ListAction[]; client: ListClient }) {
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState<string | null>(null);
  const [failed, setFailed] = useState<{ action: string; error: unknown } | null>(null);
  const [asking, setAsking] = useState<ListAction | null>(null);
  const { t } = useTranslation("common");
  const { ask, dialog } = useConfirm();
  const [done, setDone] = useState<string | null>(null);
  const run = async (action: ListAction, values?: FormValues) => {
    setDone(null);
    if (action.form && values === undefined) {
      setAsking(asking === action ? null : action);
      return;
    }
    if (action.confirm && !(await ask({ ...action.confirm, danger: true }))) return;
    setBusy(action.label);
    setFailed(null);
    try {
      if (action.download) await client.save(action.path, action.download);
      else await client.post(action.path, values);
      if (!action.download) await queryClient.invalidateQueries({ queryKey: ["resource"] });
      setAsking(null);
      if (action.done) setDone(action.done);
    } catch (error) {
      setFailed({ action: action.label, error });
    } finally {
      setBusy(null);
    }
  };
  return (
    <Stack gap="xs">
      <ActionBar actions={actions} busy={busy} failed={failed} kind="list" run={(a) => void run(a)} />
      {dialog}
      {asking?.form && (
        <ActionForm
          key={asking.label}
          fields={asking.form}
          busy={busy === asking.label}
          submit={asking.text ?? t([`listTools.${asking.label}`, `rowActions.${asking.label}`])}
          onSubmit={(body) => void run(asking, body)}
        />
      )}
      {done && (
        <Text size="sm" c="green" data-testid="list-action-done">
          {done}
        </Text>
      )}
    </Stack>
  );
}

function BatchActions({ actions, ids, client, onDone }: { actions: BatchAction[]; ids: string[]; client: ListClient; onDone: () => void }) {
  const queryClient = useQueryClient();
  const { ask, dialog } = useConfirm();
  const [busy, setBusy] = useState<string | null>(null);
  const [failed, setFailed] = useState<{ action: string; error: unknown } | null>(null);
  const run = async (action: BatchAction) => {
    if (busy) return;
    if (action.confirm && !(await ask({ ...action.confirm(ids.length), danger: true }))) return;
    setBusy(action.label);
    setFailed(null);
    try {
      if (action.run) await action.run(ids);
      else await client.post(action.path, action.body(ids));
      onDone();
    } catch (error) {
      setFailed({ action: action.label, error });
    } finally {
      // Also after a failure: some of the rows may have changed.
      await queryClient.invalidateQueries({ queryKey: ["resource"] });
      setBusy(null);
    }
  };
  return (
    <>
      <ActionBar actions={actions} busy={busy} failed={failed} kind="batch" run={(a) => void run(a)} />
      {dialog}
    </>
  );
}

/** A row action's request: its body, with the values asked for laid over it. */
function sendRowAction(client: ListClient, action: RowAction, path: string, given: unknown, values?: FormValues): Promise<unknown> {
  const body = values ? { ...(given && typeof given === "object" ? given : {}), ...values } : given;
  const method = action.method ?? "POST";
  return method === "POST" || method === "GET" ? client.post(path, body) : client.change(method, path, body);
}

type Row = Record<string, unknown>;

/**
 * A row action's run: a panel or a form shown first when it has one, the confirmation
 * asked, then the request; its reply, its failure or its words for done are kept to show.
 */
function useRowActionRun(row: Row, raw: string | null, client: ListClient, onDone: () => void, ask: ReturnType<typeof useConfirm>["ask"]) {
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState<string | null>(null);
  const [failed, setFailed] = useState<{ action: string; error: unknown } | null>(null);
  const [reply, setReply] = useState<unknown>(undefined);
  const [done, setDone] = useState<string | null>(null);
  const [panel, setPanel] = useState<RowAction | null>(null);
  const [asking, setAsking] = useState<RowAction | null>(null);
  const run = async (action: RowAction, values?: FormValues) => {
    if (busy || raw === null) return;
    setPanel(null);
    setDone(null);
    if (action.panel) {
      setReply(undefined);
      setPanel(action);
      return;
    }
    if (action.form && values === undefined) {
      setReply(undefined);
      setAsking(asking === action ? null : action);
      return;
    }
    if (!action.form) setAsking(null);
    if (action.confirm && !(await ask({ ...action.confirm(row), danger: true }))) return;
    setBusy(action.label);
    setFailed(null);
    setReply(undefined);
    try {
      const path = action.path(encodeURIComponent(raw), row);
      if (action.download) {
        await client.save(path, action.download(raw));
        onDone();
      } else if (action.method === "GET") {
        setReply(await client.get(path));
      } else {
        const answer = await sendRowAction(client, action, path, action.body?.(raw, row), values);
        setAsking(null);
        await queryClient.invalidateQueries({ queryKey: ["resource"] });
        if (action.done) setDone(action.done);
        else if (answer !== undefined && answer !== null && typeof answer === "object" && Object.keys(answer).length > 0) setReply(answer);
        else onDone();
      }
    } catch (error) {
      setFailed({ action: action.label, error });
    } finally {
      setBusy(null);
    }
  };
  return { busy, failed, reply, done, panel, asking, run };
}

function RowActions({
  row,
  actions: all,
  ns,
  client,
  onDone,
  idOf = plainId,
  gone = false,
}: {
  row: Row;
  actions: RowAction[];
  ns: string;
  client: ListClient;
  onDone: () => void;
  idOf?: (row: Row) => string | null;
  /** The row has left the list (a reviewed item): nothing more is offered on it. */
  gone?: boolean;
}) {
  const { ask, dialog } = useConfirm();
  const { t } = useTranslation("common");
  const raw = idOf(row);
  const { busy, failed, reply, done, panel, asking, run } = useRowActionRun(row, raw, client, onDone, ask);
  if (raw === null) return null;
  const actions = gone ? [] : all.filter((a) => a.when?.(row) ?? true);
  return (
    <Stack gap="xs" data-testid="row-actions">
      <ActionBar actions={actions} busy={busy} failed={failed} kind="row" run={(a) => void run(a)} />
      {dialog}
      {done && (
        <Text size="sm" c="green" data-testid="row-action-done">
          {done}
        </Text>
      )}
      {panel?.panel?.(raw, row)}
      {asking?.form && (
        <ActionForm
          key={asking.label}
          fields={asking.form(row)}
          busy={busy === asking.label}
          submit={asking.text ?? t(`rowActions.${asking.label}`)}
          onSubmit={(body) => void run(asking, body)}
        />
      )}
      {reply !== undefined && (
        <div data-testid="row-action-reply">
          <Detail value={reply} ns={ns} />
        </div>
      )}
    </Stack>
  );
}

export function ResourceList({
  path,
  columns,
  fields,
  actions,
  listActions,
  detail,
  ns = "common",
  what,
  client: own,
  batchActions,
  idOf = plainId,
}: Omit<ListSpec, "label" | "panel"> & { ns?: string; what?: string }) {
  const { t } = useLabels(ns);
  const page = useListClient();
  const client = own ?? page;
  const [open, setOpen] = useState<Row | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const result = useQuery({ queryKey: ["resource", path], queryFn: () => client.get<unknown>(path) });
  const head = (
    <>
      {listActions && listActions.length > 0 && <ListActions actions={listActions} client={client} />}
      {batchActions && chosen.size > 0 && <BatchActions actions={batchActions} ids={[...chosen]} client={client} onDone={() => setChosen(new Set())} />}
    </>
  );
  const choosing = batchActions !== undefined && batchActions.length > 0;
  const rowId = idOf;
  if (result.isPending) return <Loader size="sm" data-testid="list-loading" />;
  if (result.isError) {
    return <FailureNotice error={result.error} what={what ?? t("common:state.loadList")} testId="list-error" onRetry={() => void result.refetch()} />;
  }
  const rows = rowsOf(result.data);
  // The open row as the list now holds it: an action's change shows in its detail too.
  const openId = open ? rowId(open) : null;
  const fresh = open && rows && openId !== null ? rows.find((r) => rowId(r) === openId) : undefined;
  const shown = fresh ?? open;
  const gone = open !== null && rows !== null && openId !== null && fresh === undefined;
  if (rows === null) {
    return (
      <>
        {head}
        <Detail value={result.data} ns={ns} fields={fields ?? columns} />
      </>
    );
  }
  if (rows.length === 0) {
    return (
      <>
        {head}
        <Stack align="center" gap="xs" className="empty-state" data-testid="empty-state">
          <IconInbox size={40} stroke={1.4} />
          <Text c="dimmed">{t("common:state.empty")}</Text>
        </Stack>
      </>
    );
  }
  const close = () => setOpen(null);
  return (
    <>
      {head}
      <ResourceTable rows={rows} columns={columns} ns={ns} rowId={rowId} choosing={choosing} chosen={chosen} setChosen={setChosen} openRow={setOpen} />
      <Drawer opened={open !== null} onClose={close} position="right" title={t("common:actions.details")}>
        {shown && (
          <Stack>
            <Fragment key={openId ?? ""}>{detail?.(shown, close)}</Fragment>
            {actions && actions.length > 0 && (
              <RowActions key={openId ?? ""} row={shown} actions={actions} ns={ns} client={client} idOf={rowId} gone={gone} onDone={close} />
            )}
            <Detail value={shown} ns={ns} fields={fields} />
          </Stack>
        )}
      </Drawer>
    </>
  );
}

/** The list's table: a column per field (or the plain fields that have words), a row opens its details. */
function ResourceTable(props: {
  rows: Row[];
  columns: ListSpec["columns"];
  ns: string;
  rowId: (row: Row) => string | null;
  choosing: boolean;
  chosen: Set<string>;
  setChosen: React.Dispatch<React.SetStateAction<Set<string>>>;
  openRow: (row: Row) => void;
}) {
  const { rows, ns, rowId, choosing } = props;
  const { label } = useLabels(ns);
  // Without columns of its own, a list shows the plain fields that have words of their own
  // (a record's ids are codes: they stay in its details).
  const cols = (props.columns ?? columnsOf(rows, 40).filter((c) => label(c) !== null && !isRecordId(c)).slice(0, 6)).map(columnOf);
  return (
    <ScrollArea>
      <Table striped highlightOnHover data-testid="resource-table">
        <Table.Thead>
          <Table.Tr>
            {choosing && <Table.Th />}
            {cols.map((c) => (
              <Table.Th key={c.key} data-field={c.key}>
                {label(c.key) ?? "—"}
              </Table.Th>
            ))}
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {rows.map((row, i) => (
            <Table.Tr key={rowId(row) ?? String(i)} onClick={() => props.openRow(row)} style={{ cursor: "pointer" }} data-testid="resource-row">
              {choosing && (
                <Table.Td onClick={(e) => e.stopPropagation()}>
                  <ChooseRow id={rowId(row)} chosen={props.chosen} setChosen={props.setChosen} />
                </Table.Td>
              )}
              {cols.map((c) => (
                <Table.Td key={c.key}>
                  <Cell spec={c} row={row} ns={ns} />
                </Table.Td>
              ))}
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
    </ScrollArea>
  );
}

function ChooseRow({ id, chosen, setChosen }: { id: string | null; chosen: Set<string>; setChosen: React.Dispatch<React.SetStateAction<Set<string>>> }) {
  const { t } = useTranslation("common");
  if (id === null) return null;
  return (
    <Checkbox
      aria-label={t("common:listTools.choose")}
      checked={chosen.has(id)}
      onChange={(e) => {
        const on = e.currentTarget.checked;
        setChosen((c) => {
          const next = new Set(c);
          if (on) next.add(id);
          else next.delete(id);
          return next;
        });
      }}
      data-testid="row-choose"
    />
  );
}

/** A page of one namespace: its title and one list per tab. */
export function ListPage({ ns, title, lists, children }: { ns: string; title: string; lists: ListSpec[]; children?: React.ReactNode }) {
  const { t } = useTranslation([ns, "common"]);
  const [tab, setTab] = useState<string | null>(lists[0]?.path ?? null);
  const list = (l: ListSpec) => l.panel ?? <ResourceList {...l} ns={ns} what={t("common:state.loadWhat", { what: t(l.label) })} />;
  return (
    <Stack gap="lg" data-testid="page">
      <Group justify="space-between">
        <Title order={2} data-testid="page-title">
          {t(title)}
        </Title>
        {children}
      </Group>
      {lists.length === 1 ? (
        list(lists[0]!)
      ) : (
        <Tabs value={tab} onChange={setTab} keepMounted={false}>
          <Tabs.List>
            {lists.map((l) => (
              <Tabs.Tab key={l.path} value={l.path}>
                {t(l.label)}
              </Tabs.Tab>
            ))}
          </Tabs.List>
          {lists.map((l) => (
            <Tabs.Panel key={l.path} value={l.path} pt="md">
              {list(l)}
            </Tabs.Panel>
          ))}
        </Tabs>
      )}
    </Stack>
  );
}
