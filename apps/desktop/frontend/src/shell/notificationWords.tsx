// A notification in the person's words: its type, category and level from the
// "notifications" texts, its data as labelled lines, and its in-app target or outside
// address as the buttons that open them. The cloud's own names for these never show.
import { Badge, Button, Group } from "@mantine/core";
import i18next from "i18next";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { categoryOf, type AppNotification } from "../api/notifications";
import { organisationId } from "../auth/tokens";
import { UNKNOWN_STATUS } from "../i18n/cloudWords";
import { openExternalLink } from "../app/external";
import { Detail, useLabels } from "../views/Cells";
import { accountStatus } from "../sync/store";
import type { Column } from "../views/rows";

/** The text under `key`, or null when there is none (or only a group of texts). */
function textOf(key: string): string | null {
  if (!i18next.exists(key)) return null;
  const text = i18next.t(key, { returnObjects: true }) as unknown;
  return typeof text === "string" ? text : null;
}

const firstPart = (value: string) => value.split(".")[0] ?? "";

/** The category's words: the notification's category, else its type, else the type's first part. */
export function categoryWords(n: Pick<AppNotification, "category" | "type">): string | null {
  const category = categoryOf(n);
  return (category && textOf(`notifications:categories.${category}`)) ?? (n.type ? textOf(`notifications:categories.${firstPart(n.type)}`) : null);
}

/** The category whose words a notification shows (see `categoryWords`), or null. */
export function categoryKey(n: Pick<AppNotification, "category" | "type">): string | null {
  const category = categoryOf(n);
  if (category && textOf(`notifications:categories.${category}`)) return category;
  const first = n.type ? firstPart(n.type) : "";
  return first && textOf(`notifications:categories.${first}`) ? first : null;
}

/** The display colour of each category; one without a colour of its own is grey. */
export const CATEGORY_COLOURS: Record<string, string> = {
  system: "gray", health: "teal", ops: "blue", buyer: "cyan", seller: "indigo", finance: "green", ads: "orange",
  cloud: "violet", integrations: "grape", openclaw: "pink", intel: "lime", supply: "yellow", sharing: "cyan",
  hris: "dark", shield: "red", platform: "gray", products: "teal", order: "blue", agent: "pink",
};

export const categoryColour = (key: string): string => CATEGORY_COLOURS[key] ?? "gray";

/** The type's words; a type with none of its own reads as its category, else as "other". */
export function typeWords(n: Pick<AppNotification, "category" | "type">): string {
  return (n.type ? textOf(`notifications:types.${n.type}`) : null) ?? categoryWords(n) ?? i18next.t("notifications:otherType");
}

/** A category column's words: an unheard-of category reads as "其他", never as the cloud's name. */
export function categoryColumnWords(n: Pick<AppNotification, "category" | "type">): string | null {
  return categoryWords(n) ?? (categoryOf(n) ? i18next.t("notifications:otherCategory") : null);
}

/** A level's words, else "未知状态" for a level the app has no words for. */
export function levelWords(severity: unknown): string | null {
  if (typeof severity !== "string" || !severity) return null;
  return textOf(`notifications:levels.${severity}`) ?? i18next.t(UNKNOWN_STATUS);
}

export const LEVEL_COLOURS: Record<string, string> = { info: "blue", warning: "yellow", critical: "red" };

/** The columns of a notification as a list or a detail shows them. */
export const NOTIFICATION_COLUMNS: Column[] = [
  { key: "title" },
  { key: "type", words: (_v, row) => typeWords(row as Pick<AppNotification, "category" | "type">) },
  { key: "category", words: (_v, row) => categoryColumnWords(row as Pick<AppNotification, "category" | "type">) },
  { key: "severity", words: (v) => levelWords(v) },
  { key: "isRead" },
  { key: "createdAt" },
];

/** Keys of the data that are buttons or bookkeeping, never lines. */
const NOT_LINES = new Set(["link", "url", "action", "enterpriseId"]);

/**
 * An id in the data names a record by the cloud's key: it reads as the record's name, from
 * the data's own name field or from the accounts this page knows, else it is left out.
 */
const NAMED_BY: Record<string, { field: string; names: string[]; known?: (id: string) => string | null }> = {
  accountId: { field: "accountName", names: ["accountName", "shopName"], known: (id) => accountStatus.accountName(id) },
  shopId: { field: "shopName", names: ["shopName", "accountName"], known: (id) => accountStatus.accountName(id) },
  vmId: { field: "vmName", names: ["vmName"] },
};
const ID_KEY = /^id$|Id$|Ids$|_id$/;

/** The data a person reads: ids named or left out, buttons and bookkeeping left out. */
export function readableData(data: AppNotification["data"]): Record<string, unknown> {
  const lines: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(data ?? {})) {
    if (NOT_LINES.has(key)) continue;
    if (!ID_KEY.test(key)) {
      lines[key] = value;
      continue;
    }
    const naming = NAMED_BY[key];
    if (!naming || (typeof value !== "string" && typeof value !== "number")) continue;
    const given = naming.names.map((n) => data?.[n]).find((n) => typeof n === "string" && n.trim());
    const name = (given as string | undefined) ?? naming.known?.(String(value)) ?? null;
    if (name && !(naming.field in lines)) lines[naming.field] = name;
  }
  return lines;
}

/** The data as labelled lines; nothing when none of it has words of its own (the body says it all). */
export function NotificationData({ data }: { data: AppNotification["data"] }) {
  const { label } = useLabels("notifications");
  const lines = readableData(data);
  if (!Object.keys(lines).some((key) => label(key) !== null)) return null;
  return <Detail value={lines} ns="notifications" />;
}

/**
 * "前往处理" for an outside address, "查看详情" for an in-app target (not for a
 * notification of another organisation). `leave` runs before the app moves to the target.
 */
export function NotificationActions({ n, leave, children }: { n: Pick<AppNotification, "data">; leave?: () => void; children?: React.ReactNode }) {
  const { t } = useTranslation("notifications");
  const navigate = useNavigate();
  const link = n.data?.link ?? n.data?.url;
  const action = n.data?.action;
  const otherOrg = typeof n.data?.enterpriseId === "string" && n.data.enterpriseId !== organisationId();
  return (
    <Group gap="xs">
      {children}
      {typeof link === "string" && link && (
        <Button size="xs" variant="light" data-testid="notification-link" onClick={() => void openExternalLink(link)}>
          {t("actions.go")}
        </Button>
      )}
      {typeof action === "string" && action && !otherOrg && (
        <Button
          size="xs"
          variant="default"
          data-testid="notification-action"
          onClick={() => {
            leave?.();
            navigate(action.startsWith("/") ? action : `/${action}`);
          }}
        >
          {t("actions.view")}
        </Button>
      )}
    </Group>
  );
}

/** The category and level badges of a notification (none for what has no words). */
export function NotificationBadges({ n }: { n: Pick<AppNotification, "category" | "type" | "severity"> }) {
  const level = levelWords(n.severity);
  const category = categoryKey(n);
  const type = typeWords(n);
  const categoryText = category ? categoryWords(n) : null;
  return (
    <Group gap={4} wrap="nowrap">
      {category && categoryText && (
        <Badge variant="light" size="xs" tt="none" color={categoryColour(category)} data-testid="notification-category" data-colour={categoryColour(category)}>
          {categoryText}
        </Badge>
      )}
      {type !== categoryText && (
        <Badge variant="light" size="xs" tt="none" data-testid="notification-type">
          {type}
        </Badge>
      )}
      {level && (
        <Badge variant="light" size="xs" tt="none" color={LEVEL_COLOURS[n.severity ?? ""] ?? "gray"} data-testid="notification-level">
          {level}
        </Badge>
      )}
    </Group>
  );
}
