// Removing one record of a list: asked first, with the record's name, then a DELETE on its path.
import type { TFunction } from "i18next";
import type { RowAction } from "./ResourceView";

type Words = (key: string, options?: Record<string, unknown>) => string;

/** The name a person knows a record by ("" when it has none: its id is no name). */
export function recordName(row: Record<string, unknown>): string {
  for (const key of ["name", "displayName", "title", "email", "url", "pattern", "domain", "host", "ip"]) {
    const v = row[key];
    if (typeof v === "string" && v.trim()) return v;
    if (typeof v === "number") return String(v);
  }
  return "";
}

/** A row action "remove" on `path`, asked first in the "common" words. */
export function removal(words: Words | TFunction, path: (id: string, row: Record<string, unknown>) => string, label = "remove"): RowAction {
  const t = words as Words;
  return {
    label,
    method: "DELETE",
    path,
    confirm: (row) => ({
      title: t("common:removal.title"),
      message: recordName(row) ? t("common:removal.message", { name: recordName(row) }) : t("common:removalUnnamed.message"),
      confirmLabel: t("common:removal.ok"),
    }),
    done: t("common:removal.done"),
  };
}
