// The account import file: its template, the preview read from a chosen file, the summary
// after the cloud imported it, and how a one-by-one retry's refusal is told.

export const TEMPLATE_HEADER = "账号名称,平台,站点,类型,登录用户名,登录密码,标签";
export const TEMPLATE_TEXT = `\uFEFF${TEMPLATE_HEADER}\r\n示例店铺,amazon,US,ecommerce_backend,seller@example.com,example-password,"tag1,tag2"\r\n`;

export interface PreviewRow {
  name: string;
  platform: string;
  marketplace: string;
  accountType: string;
  loginUsername: string;
  loginPassword: string;
  tags: string[];
}

/** Fields of CSV text (quoted fields may hold commas, quotes written twice and line breaks). */
export function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  let i = text.charCodeAt(0) === 0xfeff ? 1 : 0;
  for (; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c === '"' && field === "") {
      quoted = true;
    } else if (c === ",") {
      row.push(field);
      field = "";
    } else if (c === "\n" || c === "\r") {
      if (c === "\r" && text[i + 1] === "\n") i++;
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
    } else {
      field += c;
    }
  }
  if (field !== "" || row.length > 0) {
    row.push(field);
    rows.push(row);
  }
  return rows.filter((r) => r.some((f) => f.trim() !== ""));
}

const COLUMNS: Record<string, keyof PreviewRow> = {
  账号名称: "name",
  平台: "platform",
  站点: "marketplace",
  类型: "accountType",
  登录用户名: "loginUsername",
  登录密码: "loginPassword",
  标签: "tags",
};

/** The preview rows: columns found by the header; rows without a name or login user name are dropped. */
export function previewRows(text: string): PreviewRow[] {
  const [header, ...rows] = parseCsv(text);
  if (!header) return [];
  const index = new Map<keyof PreviewRow, number>();
  header.forEach((title, at) => {
    const key = COLUMNS[title.trim()];
    if (key && !index.has(key)) index.set(key, at);
  });
  const cell = (row: string[], key: keyof PreviewRow) => {
    const at = index.get(key);
    return at === undefined ? "" : (row[at] ?? "").trim();
  };
  return rows
    .map((row) => ({
      name: cell(row, "name"),
      platform: cell(row, "platform"),
      marketplace: cell(row, "marketplace"),
      accountType: cell(row, "accountType") || "ecommerce_backend",
      loginUsername: cell(row, "loginUsername"),
      loginPassword: cell(row, "loginPassword"),
      tags: cell(row, "tags")
        .split(",")
        .map((t) => t.trim())
        .filter((t) => t !== ""),
    }))
    .filter((row) => row.name !== "" && row.loginUsername !== "");
}

export interface ImportReply {
  total?: number;
  inserted?: number;
  skipped?: number;
}

/** Imported and failed counts; a failed request counts every preview row as failed. */
export function importSummary(reply: ImportReply | null, previewCount: number): { imported: number; failed: number } {
  if (!reply) return { imported: 0, failed: previewCount };
  const total = reply.total ?? 0;
  const inserted = reply.inserted ?? 0;
  const skipped = reply.skipped ?? 0;
  return { imported: inserted, failed: Math.max(0, total - inserted - skipped) };
}

/** The key ("accounts" namespace) of a retry's refusal, or null when its own text is shown. */
export function retryErrorKey(text: string): string | null {
  const lower = text.toLowerCase();
  if (["duplicate", "unique", "already exists", "conflict"].some((w) => lower.includes(w))) return "import.duplicateAccount";
  if (["platform", "invalid", "platformid"].some((w) => lower.includes(w))) return "import.invalidPlatform";
  return null;
}
