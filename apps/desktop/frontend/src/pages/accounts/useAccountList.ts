// The account list's data: the shops of the tab under its search and filters (read again
// on recovery and on every provisioning event), the tags in use, and the selected rows.
import { useCallback, useEffect, useState } from "react";
import { useReloadOnRecovery } from "../../api/useRecovery";
import { recentAccounts } from "../../accounts/recent";
import { checkBrowser } from "../../browser/download";
import { isDesktop } from "../../native/bridge";
import { accountStatus } from "../../sync/store";
import { onAccountProvision } from "../../api/realtime";
import { listShops, type AccountTab, type Shop } from "./shops";

export function useAccountList(tab: AccountTab) {
  const [shops, setShops] = useState<Shop[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [search, setSearch] = useState("");
  const [type, setType] = useState<string | null>(null);
  const [tag, setTag] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [generation, setGeneration] = useState(0);
  useReloadOnRecovery(loadError !== null, () => setGeneration((g) => g + 1));
  const reload = useCallback(() => setGeneration((g) => g + 1), []);

  useEffect(() => {
    if (isDesktop()) void checkBrowser();
  }, []);

  // New accounts being provisioned show their state; each event re-reads the list.
  useEffect(() => onAccountProvision(() => reload()), [reload]);

  useEffect(() => {
    let live = true;
    setLoading(true);
    const recent = tab === "recent" ? recentAccounts() : [];
    const read =
      tab === "recent" && recent.length === 0
        ? Promise.resolve([])
        : listShops({ tab, search, accountType: type ?? undefined, tag: tag ?? undefined, ids: tab === "recent" ? recent.map((r) => r.id) : undefined });
    read.then(
      (list) => {
        if (!live) return;
        const ordered = tab === "recent" ? recent.map((r) => list.find((s) => s.id === r.id)).filter((s): s is Shop => Boolean(s)) : list;
        setShops(ordered);
        setSelected((before) => new Set([...before].filter((id) => ordered.some((s) => s.id === id))));
        setLoadError(null);
        setLoading(false);
        if (accountStatus.register(ordered.map((s) => ({ id: s.id, name: s.name, browserProfileId: s.browserProfileId ?? null })))) void accountStatus.refresh();
      },
      (error) => {
        if (!live) return;
        setLoadError(error ?? new Error("load failed"));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [tab, search, type, tag, generation]);

  return { shops, loading, loadError, search, setSearch, type, setType, tag, setTag, selected, setSelected, generation, reload };
}

/** The tags in use, for the filter and the tag tab (read from the whole list, not the filtered one). */
export function useKnownTags(generation: number) {
  const [knownTags, setKnownTags] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    listShops({ tab: "all" }).then(
      (all) => live && setKnownTags([...new Set(all.flatMap((s) => (Array.isArray(s.tags) ? s.tags.filter((x): x is string => typeof x === "string") : [])))].sort()),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [generation]);
  return knownTags;
}
