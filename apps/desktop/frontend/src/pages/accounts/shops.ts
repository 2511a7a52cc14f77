// The seller accounts as the pages read them from the cloud.
import { api } from "../../api/client";
import { query } from "../../api/query";

export interface Shop {
  id: string;
  name?: string;
  platformId?: string;
  platform?: string;
  marketplace?: string;
  accountType?: string;
  browserProfileId?: string | null;
  starred?: boolean;
  deletedAt?: string | null;
  tags?: string[];
  loginUsername?: string;
  exitIp?: unknown;
  provisionStatus?: string | null;
  provisionError?: string | null;
}

export const BASE_TABS = ["all", "starred", "recent", "trash"] as const;
export const TYPE_TABS = ["ecommerce_backend", "ecommerce_frontend", "payment", "email", "plugin", "remote", "tags"] as const;
export type AccountTab = (typeof BASE_TABS)[number] | (typeof TYPE_TABS)[number];

export function tabOf(search: string): AccountTab {
  const tab = new URLSearchParams(search).get("tab");
  return ([...BASE_TABS, ...TYPE_TABS] as readonly string[]).includes(tab ?? "") ? (tab as AccountTab) : "all";
}

/** The account type a tab shows, if it is one of the type tabs. */
export function typeOfTab(tab: AccountTab): string | undefined {
  return tab !== "tags" && (TYPE_TABS as readonly string[]).includes(tab) ? tab : undefined;
}

export async function listShops(filters: { tab: AccountTab; search?: string; accountType?: string; tag?: string; ids?: string[] }): Promise<Shop[]> {
  const reply = await api.get<{ items?: Shop[] } | Shop[]>(
    `/seller/shops${query({
      limit: 200,
      offset: 0,
      search: filters.search,
      accountType: typeOfTab(filters.tab) ?? filters.accountType,
      tag: filters.tag,
      starred: filters.tab === "starred" ? "true" : undefined,
      trashed: filters.tab === "trash" ? "true" : undefined,
      ids: filters.ids?.join(","),
    })}`,
  );
  return Array.isArray(reply) ? reply : (reply?.items ?? []);
}

export const getShop = (id: string) => api.get<Shop>(`/seller/shops/${encodeURIComponent(id)}`);
