// A list over one cloud endpoint with a detail drawer, its empty and error states.
// Every value is shown as text, whatever the cloud sends.
import { Alert, Button, Code, Drawer, Group, Loader, ScrollArea, Stack, Table, Tabs, Text, Title } from "@mantine/core";
import { IconInbox } from "@tabler/icons-react";
import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../api/client";
import { cellText, columnsOf, rowsOf } from "./rows";

export interface ListSpec {
  /** Label key of the tab, in the page's namespace. */
  label: string;
  path: string;
  columns?: string[];
  /** Opens a row in a view of its own instead of the detail drawer. */
  onOpen?: (row: Record<string, unknown>) => void;
}

export function ResourceList({ path, columns, onOpen }: { path: string; columns?: string[]; onOpen?: (row: Record<string, unknown>) => void }) {
  const { t } = useTranslation("common");
  const [open, setOpen] = useState<Record<string, unknown> | null>(null);
  const result = useQuery({ queryKey: ["resource", path], queryFn: () => api.get<unknown>(path) });
  if (result.isPending) return <Loader size="sm" data-testid="list-loading" />;
  if (result.isError) {
    return (
      <Alert color="red" title={t("state.loadFailed")} data-testid="list-error">
        <Stack gap="xs">
          <Text size="sm">{result.error instanceof Error ? result.error.message : String(result.error)}</Text>
          <Group>
            <Button size="xs" variant="light" onClick={() => void result.refetch()}>
              {t("actions.retry")}
            </Button>
          </Group>
        </Stack>
      </Alert>
    );
  }
  const rows = rowsOf(result.data);
  if (rows === null) return <Details value={result.data} />;
  if (rows.length === 0) {
    return (
      <Stack align="center" gap="xs" className="empty-state" data-testid="empty-state">
        <IconInbox size={40} stroke={1.4} />
        <Text c="dimmed">{t("state.empty")}</Text>
      </Stack>
    );
  }
  const cols = columns ?? columnsOf(rows);
  return (
    <>
      <ScrollArea>
        <Table striped highlightOnHover data-testid="resource-table">
          <Table.Thead>
            <Table.Tr>
              {cols.map((c) => (
                <Table.Th key={c}>{c}</Table.Th>
              ))}
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {rows.map((row, i) => (
              <Table.Tr key={String(row.id ?? i)} onClick={() => (onOpen ? onOpen(row) : setOpen(row))} style={{ cursor: "pointer" }} data-testid="resource-row">
                {cols.map((c) => (
                  <Table.Td key={c}>{cellText(row[c])}</Table.Td>
                ))}
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      </ScrollArea>
      <Drawer opened={open !== null} onClose={() => setOpen(null)} position="right" title={t("actions.details")}>
        {open && <Details value={open} />}
      </Drawer>
    </>
  );
}

function Details({ value }: { value: unknown }) {
  const entries = value && typeof value === "object" ? Object.entries(value as Record<string, unknown>) : [];
  return (
    <Table data-testid="resource-details">
      <Table.Tbody>
        {entries.map(([k, v]) => (
          <Table.Tr key={k}>
            <Table.Th>{k}</Table.Th>
            <Table.Td>{v !== null && typeof v === "object" ? <Code block>{JSON.stringify(v, null, 2)}</Code> : cellText(v)}</Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}

/** A page of one namespace: its title and one list per tab. */
export function ListPage({ ns, title, lists, children }: { ns: string; title: string; lists: ListSpec[]; children?: React.ReactNode }) {
  const { t } = useTranslation(ns);
  const [tab, setTab] = useState<string | null>(lists[0]?.path ?? null);
  return (
    <Stack gap="lg" data-testid="page">
      <Group justify="space-between">
        <Title order={2} data-testid="page-title">
          {t(title)}
        </Title>
        {children}
      </Group>
      {lists.length === 1 ? (
        <ResourceList path={lists[0]!.path} columns={lists[0]!.columns} onOpen={lists[0]!.onOpen} />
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
              <ResourceList path={l.path} columns={l.columns} onOpen={l.onOpen} />
            </Tabs.Panel>
          ))}
        </Tabs>
      )}
    </Stack>
  );
}
