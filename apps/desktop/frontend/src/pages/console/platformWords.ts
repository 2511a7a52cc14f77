// The platform pages' words for the cloud's names of things: a browser binary's kind and
// download platform, and the kind of a marketplace item waiting for review.
import { lookup, valueWords } from "../../i18n/cloudWords";

/** A browser kind in the person's words, or null for a kind the app has none for. */
export const binaryKindWords = (value: unknown): string | null => lookup(value, ["platform:browserKinds"]);

/** A download platform in the person's words, or null for one the app has none for. */
export const binaryPlatformWords = (value: unknown): string | null => lookup(value, ["platform:downloadPlatforms"]);

/** The kind of a marketplace item; one without words reads as "其他". */
export const reviewKindWords = (value: unknown): string => valueWords(value, ["platform:reviewKinds"], "platform:reviewKinds.other");

/** Whether a row's field holds the text `value`. */
export const textOf = (row: Record<string, unknown>, key: string): string | null =>
  typeof row[key] === "string" || typeof row[key] === "number" ? String(row[key]) : null;
