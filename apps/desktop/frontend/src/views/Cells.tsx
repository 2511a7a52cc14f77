// Values as a person reads them: labels from the page's namespace (else the shared one),
// statuses as chips in the interface's words, times in the person's time zone, yes/no,
// amounts and sizes with units. What the cloud sends as its own data (names, addresses)
// is shown as it is and marked as such.
import { Badge, Button, Code, Stack, Table, Text } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { i18next } from "../i18n";
import { auditActionWords, sharePermissionWords, statusColour, statusKnown, statusWords } from "../i18n/cloudWords";
import { cellKind, cellText, columnOf, formatBytes, formatDate, formatMoney, type Column, type ColumnSpec } from "./rows";

type T = (key: string, options?: Record<string, unknown>) => string;

/** A cloud status in the person's words; one without words reads as "未知状态". */
export function statusText(value: unknown, ns?: string): string {
  return statusWords(value, ns);
}

export function useLabels(ns: string) {
  const { t, i18n } = useTranslation([ns, "common"]);
  const lang = i18n.language === "en-US" ? "en-US" : "zh-CN";
  const label = (key: string): string | null => {
    for (const k of [`${ns}:fields.${key}`, `common:fields.${key}`]) if (i18n.exists(k)) return (t as unknown as T)(k);
    return null;
  };
  return { t: t as unknown as T, i18n, lang, label };
}

/**
 * A cloud code that has words: a region's name, a link's relation, a rule's action. Read
 * from the page's "valueWords" of the field (else the shared ones); null when none exist,
 * and the value shows as the cloud sent it.
 */
export function valueWords(ns: string, key: string, value: unknown): string | null {
  if (typeof value !== "string" || value === "" || /[.:]/.test(value)) return null;
  for (const k of [`${ns}:valueWords.${key}.${value}`, `common:valueWords.${key}.${value}`]) if (i18next.exists(k)) return i18next.t(k);
  return null;
}

/** A region's name where the interface has one, else its code as the cloud sent it. */
export const regionText = (code: string): string => valueWords("common", "region", code) ?? code;

/** A record's own id (its "id", an "…Id" that points at another record): a code, not for reading. */
export const isRecordId = (key: string): boolean => key === "id" || (/Id$/.test(key) && !KEPT_IDS.has(key));
/** Ids a person uses elsewhere (a seller id in the marketplace, an instance in its provider's console). */
const KEPT_IDS = new Set(["sellerId", "instanceId"]);

/** The field that names what an id points at, in the record itself (profileId -> profileName). */
export function namedBy(record: Record<string, unknown>, key: string): string | null {
  if (key === "id") return null;
  const stem = key.slice(0, -2);
  for (const k of [`${stem}Name`, `${stem.replace(/^(browser|seller)([A-Z])/, (_m, _p, c: string) => c.toLowerCase())}Name`]) {
    const v = record[k];
    if (typeof v === "string" && v.trim()) return k;
  }
  return null;
}

/** The namespaces of the pages that list audit entries (recent activity, operation logs, the audit grid). */
const AUDIT_NAMESPACES = new Set(["dashboard", "compliance"]);

export function Cell({ spec, row, ns }: { spec: ColumnSpec; row: Record<string, unknown>; ns: string }) {
  const { t, lang } = useLabels(ns);
  const column = columnOf(spec);
  const value = row[column.key];
  const words = column.words?.(value, row);
  if (words) return <>{words}</>;
  if (value === null || value === undefined || value === "") return <Text span c="dimmed">—</Text>;
  // A share's permission is the cloud's value, read in the sharing words wherever a share shows.
  if (ns === "sharing" && column.key === "permission" && typeof value === "string") return <>{sharePermissionWords(value)}</>;
  // An audit entry's action is the cloud's key for the deed ("account.launch"): read in words.
  if (AUDIT_NAMESPACES.has(ns) && column.key === "action") return <>{auditActionWords(value)}</>;
  const coded = valueWords(ns, column.key, value);
  if (coded !== null) return <>{coded}</>;
  switch (cellKind(column, value)) {
    case "bool":
      return <>{t(value ? "common:values.yes" : "common:values.no")}</>;
    case "status": {
      // The cloud's own value stays on the chip for support, never in its text.
      const text = String(value);
      return (
        <Badge variant="light" color={statusColour(text)} data-testid="status-chip" data-value={text} data-known={statusKnown(text, ns) ? "1" : "0"}>
          {statusWords(text, ns)}
        </Badge>
      );
    }
    case "date": {
      const text = formatDate(value as string | number, lang);
      return text ? <>{text}</> : <span data-cloud="1">{String(value)}</span>;
    }
    case "money":
      return <>{formatMoney(value as number, row.currency, lang)}</>;
    case "bytes":
      return <>{formatBytes(value as number, lang)}</>;
    case "number":
      return <>{new Intl.NumberFormat(lang).format(value as number)}</>;
    case "code":
      return <>{String(value)}</>;
    case "list": {
      const items = value as unknown[];
      const plain = items.every((v) => typeof v === "string" || typeof v === "number");
      return plain ? (
        <span data-cloud="1">{items.join("、")}</span>
      ) : (
        <>{t("common:values.items", { count: items.length })}</>
      );
    }
    default:
      if (typeof value === "object") return <>{t("common:values.record")}</>;
      return <span data-cloud="1">{cellText(value)}</span>;
  }
}

/** A record's field as a line of its detail: an id as the name the record gives it, else none. */
function byName(record: Record<string, unknown>, key: string): Column[] {
  if (!isRecordId(key)) return [{ key }];
  const name = namedBy(record, key);
  return name === null ? [] : [{ key, words: (_v, row) => String(row[name]) }];
}

/**
 * One record as labelled lines: the fields that have a label in the page's words, in the
 * order given (else the record's own); the rest only behind the details toggle.
 */
export function Detail({ value, ns, fields }: { value: unknown; ns: string; fields?: ColumnSpec[] }) {
  const { t, label } = useLabels(ns);
  const [raw, setRaw] = useState(false);
  const record = value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : { value };
  // Without fields of its own, a record's ids are left to the details, or read as the name
  // the record gives for them.
  const order = fields ? fields.map(columnOf) : Object.keys(record).flatMap((key) => byName(record, key));
  const named = order.filter((c) => label(c.key) !== null && c.key in record);
  const rest = Object.keys(record).filter((k) => !named.some((c) => c.key === k));
  return (
    <Stack gap="xs" data-testid="resource-details">
      <Table>
        <Table.Tbody>
          {named.map((c) => (
            <Table.Tr key={c.key}>
              <Table.Th w="40%">{label(c.key)}</Table.Th>
              <Table.Td>
                <Cell spec={c} row={record} ns={ns} />
              </Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      {named.length === 0 && (
        <Text size="sm" c="dimmed">
          {t("common:state.noNamedFields")}
        </Text>
      )}
      {rest.length > 0 && (
        <>
          <Button size="xs" variant="subtle" color="gray" onClick={() => setRaw((r) => !r)} data-testid="detail-raw-toggle" style={{ alignSelf: "flex-start" }}>
            {raw ? t("common:actions.hideDetails") : t("common:actions.details")}
          </Button>
          {raw && (
            <Code block data-testid="detail-raw" data-cloud="1">
              {JSON.stringify(Object.fromEntries(rest.map((k) => [k, record[k]])), null, 2)}
            </Code>
          )}
        </>
      )}
    </Stack>
  );
}
