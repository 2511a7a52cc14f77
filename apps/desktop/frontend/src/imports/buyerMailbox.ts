// The buyer-mailbox bulk import: its template, the row limit checked before upload, and
// when the import's status stops changing.
import { failureText } from "../wire/failure";

export const TEMPLATE_NAME = "buyer-mailbox-template.csv";
export const TEMPLATE_HEADER = "buyer_account_id,login_email,auth_mode,password,provider_hint";
export const TEMPLATE_TEXT =
  `${TEMPLATE_HEADER}\n` + "B0001,buyer1@example.com,imap,app-password-1,gmail\n" + ",buyer2@example.com,imap,app-password-2,\n";

export const MAX_ROWS = 50_000;
export const STATUS_INTERVAL_MS = 3_000;
export const UPLOAD_FAILED = "上传失败: ";
export const STATUS_FAILED = "轮询状态失败: ";

/** Data rows of a CSV text (after the header), quoted line breaks kept inside their field; blank lines skipped. */
export function countDataRows(text: string): number {
  let rows = 0;
  let quoted = false;
  let content = false;
  for (let i = text.charCodeAt(0) === 0xfeff ? 1 : 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') quoted = !quoted;
    if (!quoted && (c === "\n" || c === "\r")) {
      if (c === "\r" && text[i + 1] === "\n") i++;
      if (content) rows++;
      content = false;
    } else if (c !== " " && c !== "\t") {
      content = true;
    }
  }
  if (content) rows++;
  return Math.max(0, rows - 1);
}

export const overLimit = (text: string): boolean => countDataRows(text) > MAX_ROWS;

export interface ImportCounts {
  ok?: number;
  failed?: number;
  probing?: number;
  pending?: number;
}

export interface ImportFailure {
  rowNo: number;
  loginEmail: string;
  errorMsg: string;
  attempts: number;
}

export interface ImportStatus {
  counts?: ImportCounts;
  failures?: ImportFailure[];
}

const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** Finished once every row either succeeded or failed. */
export function importFinished(status: ImportStatus): boolean {
  const c = status.counts ?? {};
  const all = Object.values(c).reduce<number>((sum, v) => sum + n(v), 0);
  return n(c.ok) + n(c.failed) === all;
}

/** A failure after the page's prefix ("上传失败: "), in the person's words. */
export const errorText = (prefix: string, error: unknown, translate: unknown) => prefix + failureText(error, translate);
