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
}

export type AccountTab = "all" | "starred" | "recent" | "trash";

export function tabOf(search: string): AccountTab {
  const tab = new URLSearchParams(search).get("tab");
  return tab === "starred" || tab === "recent" || tab === "trash" ? tab : "all";
}

export async function listShops(filters: { tab: AccountTab; search?: string; accountType?: string; ids?: string[] }): Promise<Shop[]> {
  const reply = await api.get<{ items?: Shop[] } | Shop[]>(
    `/seller/shops${query({
      limit: 200,
      offset: 0,
      search: filters.search,
      accountType: filters.accountType,
      starred: filters.tab === "starred" ? "true" : undefined,
      trashed: filters.tab === "trash" ? "true" : undefined,
      ids: filters.ids?.join(","),
    })}`,
  );
  return Array.isArray(reply) ? reply : (reply?.items ?? []);
}

export const getShop = (id: string) => api.get<Shop>(`/seller/shops/${encodeURIComponent(id)}`);
