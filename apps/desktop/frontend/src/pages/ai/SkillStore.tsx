// The workspace's skills: what the gateway offers this user, and the organisation's store
// with install and removal (an install the organisation must approve waits as pending),
// the skills' categories and each skill's or connector's record, the market's agents and
// connectors, and the scheduled-task templates that install as the user's own schedules.
import { Badge, Button, Group, Loader, Stack, Text } from "@mantine/core";
import { useEffect, useMemo, useState } from "react";
import i18next from "i18next";
import { useTranslation } from "react-i18next";
import { failureText } from "../../wire/failure";
import { toast } from "../../api/toast";
import { AGENT_LISTING_ID, CONNECTOR_ID, StoreClient, addAgent, connectConnector, installSkill, listingsOf, uninstallSkill, type Listing } from "../../ai/runtime";
import type { SkillEntry } from "../../ai/rules";
import { rawInvoke } from "../../native/bridge";
import { Detail } from "../../views/Cells";
import type { PageContext } from "./SellerAiSpace";

interface StoreSkill {
  slug: string;
  name?: string;
  description?: string;
  category?: string;
  granted?: boolean;
}

type Kind = "agent" | "connector" | "cron";

const STORE = "/market/openclaw/store";
const CRON_TEMPLATE_ID = ["id", "templateId"];

function listOfSkills(payload: unknown): StoreSkill[] {
  const list = Array.isArray(payload) ? payload : ((payload as { items?: unknown; data?: unknown })?.items ?? (payload as { data?: unknown })?.data);
  return Array.isArray(list) ? (list as StoreSkill[]).filter((s) => s && typeof s.slug === "string") : [];
}

/** The categories of the store's skills, by their key, from a list of names or of records. */
function categoriesOf(payload: unknown): { key: string; name: string }[] {
  const list = Array.isArray(payload) ? payload : ((payload as { items?: unknown; data?: unknown })?.items ?? (payload as { data?: unknown })?.data);
  if (!Array.isArray(list)) return [];
  return list.flatMap((c: unknown) => {
    if (typeof c === "string" && c) return [{ key: c, name: c }];
    const row = c as { key?: unknown; id?: unknown; name?: unknown } | null;
    const key = typeof row?.key === "string" ? row.key : typeof row?.id === "string" ? row.id : null;
    return key ? [{ key, name: typeof row?.name === "string" && row.name ? row.name : key }] : [];
  });
}

/** One list of the store: null while it loads, with its failure in the person's words. */
function useStoreList<T>(store: StoreClient, path: string, read: (payload: unknown) => T[]) {
  const [items, setItems] = useState<T[] | null>(null);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  useEffect(() => {
    let live = true;
    store.get(path).then(
      (payload) => live && setItems(read(payload)),
      (e: unknown) => live && setFailure(failureText(e, i18next.t)),
    );
    return () => {
      live = false;
    };
    // the reader is fixed per list
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, path]);
  return { items, setItems, failure };
}

/** Requests the person started, one at a time per item. */
function useBusy() {
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const hold = (key: string, on: boolean) =>
    setBusy((set) => {
      const next = new Set(set);
      if (on) next.add(key);
      else next.delete(key);
      return next;
    });
  const run = async (key: string, work: () => Promise<void>, failed: (e: unknown) => void) => {
    if (busy.has(key)) return;
    hold(key, true);
    try {
      await work();
    } catch (e) {
      failed(e);
    } finally {
      hold(key, false);
    }
  };
  return { busy, run };
}

/** A record read from the store and shown under its row; pressed again, it closes. */
function useRecord(store: StoreClient) {
  const [shown, setShown] = useState<{ key: string; value: unknown } | null>(null);
  const open = (key: string, path: string) => {
    if (shown?.key === key) return setShown(null);
    store.get(path).then(
      (value) => setShown({ key, value }),
      (e: unknown) => toast(failureText(e, i18next.t), "error"),
    );
  };
  const view = (key: string) =>
    shown?.key === key ? (
      <div data-testid="store-record">
        <Detail value={shown.value} ns="market" />
      </div>
    ) : null;
  return { open, view };
}

interface SectionProps {
  kind: Kind;
  title: string;
  list: Listing[] | null;
  failure: string | undefined;
  empty: string;
  actions: (item: Listing) => React.ReactNode;
  below?: (item: Listing) => React.ReactNode;
}

function StoreSection({ kind, title, list, failure, empty, actions, below }: SectionProps) {
  return (
    <Stack gap={2} data-testid={`store-${kind}s`}>
      <Text size="xs" fw={600} c="dimmed">
        {title}
      </Text>
      {failure && (
        <Text size="xs" c="red" data-testid="store-list-error">
          {failure}
        </Text>
      )}
      {list === null && !failure && <Loader size="xs" />}
      {list !== null && list.length === 0 && (
        <Text size="xs" c="dimmed" data-testid="store-list-empty">
          {empty}
        </Text>
      )}
      {list?.map((item) => (
        <Stack key={item.id} gap={2}>
          <Group gap={4} justify="space-between" wrap="nowrap" data-testid={`store-${kind}`} data-id={item.id}>
            <Text size="sm" truncate title={item.description}>
              {item.name}
            </Text>
            <Group gap={2} wrap="nowrap">
              {actions(item)}
            </Group>
          </Group>
          {below?.(item)}
        </Stack>
      ))}
    </Stack>
  );
}

function SkillRows({ skills, category, busy, install, uninstall, record }: {
  skills: StoreSkill[];
  category: string | null;
  busy: Set<string>;
  install: (slug: string) => void;
  uninstall: (slug: string) => void;
  record: ReturnType<typeof useRecord>;
}) {
  const { t } = useTranslation("openclaw");
  return (
    <>
      {skills
        .filter((s) => category === null || s.category === category)
        .map((s) => (
          <Stack key={s.slug} gap={2}>
            <Group gap={4} justify="space-between" wrap="nowrap" data-testid="store-skill" data-slug={s.slug}>
              <Text size="sm" truncate>
                {s.name || s.slug}
              </Text>
              <Group gap={2} wrap="nowrap">
                <Button size="compact-xs" variant="subtle" onClick={() => record.open(`skill:${s.slug}`, `${STORE}/skills/${encodeURIComponent(s.slug)}`)} data-testid="skill-detail">
                  {t("store.details")}
                </Button>
                {s.granted ? (
                  <Button size="compact-xs" variant="light" color="red" loading={busy.has(s.slug)} onClick={() => uninstall(s.slug)} data-testid="skill-uninstall">
                    {t("store.skills.uninstall")}
                  </Button>
                ) : (
                  <Button size="compact-xs" loading={busy.has(s.slug)} onClick={() => install(s.slug)} data-testid="skill-install">
                    {t("store.skills.install")}
                  </Button>
                )}
              </Group>
            </Group>
            {record.view(`skill:${s.slug}`)}
          </Stack>
        ))}
    </>
  );
}

function Categories({ store, chosen, choose }: { store: StoreClient; chosen: string | null; choose: (key: string | null) => void }) {
  const { t } = useTranslation("openclaw");
  const categories = useStoreList(store, `${STORE}/skills/categories`, categoriesOf);
  if (!categories.items || categories.items.length === 0) return null;
  return (
    <Group gap={4} data-testid="skill-categories">
      <Button size="compact-xs" variant={chosen === null ? "filled" : "light"} onClick={() => choose(null)} data-testid="skill-category-all">
        {t("store.allCategories")}
      </Button>
      {categories.items.map((c) => (
        <Button
          key={c.key}
          size="compact-xs"
          variant={chosen === c.key ? "filled" : "light"}
          onClick={() => choose(chosen === c.key ? null : c.key)}
          data-testid="skill-category"
          data-category={c.key}
        >
          <span data-cloud="1">{c.name}</span>
        </Button>
      ))}
    </Group>
  );
}

/** The store's actions, each told in a toast: skills installed and removed, agents added, connectors connected, schedules installed. */
function useStoreActions(store: StoreClient, context: PageContext, setItems: (update: (list: StoreSkill[] | null) => StoreSkill[] | null) => void) {
  const { t } = useTranslation("openclaw");
  const { busy, run } = useBusy();
  const deps = {
    store,
    invoke: (cmd: string, args?: Record<string, unknown>) => rawInvoke(cmd, args),
    jwt: context.token ?? "",
    enterpriseId: context.enterpriseId,
    dispatch: (event: string, detail: unknown) => window.dispatchEvent(new CustomEvent(event, { detail })),
  };
  const mark = (slug: string, granted: boolean) => setItems((list) => list?.map((s) => (s.slug === slug ? { ...s, granted } : s)) ?? list);
  const failed = (prefix?: string) => (e: unknown) => toast(prefix ? `${prefix}: ${failureText(e, i18next.t)}` : failureText(e, i18next.t), "error");
  const install = (slug: string) =>
    void run(slug, async () => {
      const outcome = await installSkill(deps, slug);
      if (outcome.kind === "pending") return toast(t("store.skills.pending"), "info");
      mark(slug, true);
      toast(t("store.skills.installed"), "success");
    }, failed(t("store.skills.installFailed")));
  const uninstall = (slug: string) =>
    void run(slug, async () => (await uninstallSkill(deps, slug), mark(slug, false), toast(t("store.skills.uninstalled"), "success")), failed());
  const add = (listing: Listing, open: boolean) =>
    void run(`agent:${listing.id}`, async () => (await addAgent(deps, listing.id, open), toast(t("store.employees.added"), "success")), failed(t("store.employees.addFailed")));
  const connect = (listing: Listing) =>
    void run(`connector:${listing.id}`, async () => {
      const outcome = await connectConnector(deps, listing.id);
      toast(t(outcome === "connected" ? "store.connectors.connected" : "store.connectors.comingSoon"), outcome === "connected" ? "success" : "info");
    }, failed());
  const installCron = (listing: Listing) =>
    void run(`cron:${listing.id}`, async () => (await store.post(`${STORE}/cron-templates/${encodeURIComponent(listing.id)}/install`), toast(t("store.crons.installed"), "success")), failed(t("store.crons.installFailed")));
  return { busy, install, uninstall, add, connect, installCron };
}

export function SkillStore({ context, skills }: { context: PageContext; skills: SkillEntry[] }) {
  const { t } = useTranslation("openclaw");
  const store = useMemo(() => new StoreClient({ coreBase: context.coreBase, token: context.token ?? "", enterpriseId: context.enterpriseId }), [context]);
  const items = useStoreList(store, `${STORE}/skills`, listOfSkills);
  const agents = useStoreList(store, "/market/openclaw/agents", (p) => listingsOf(p, AGENT_LISTING_ID));
  const connectors = useStoreList(store, `${STORE}/connectors`, (p) => listingsOf(p, CONNECTOR_ID));
  const crons = useStoreList(store, `${STORE}/cron-templates`, (p) => listingsOf(p, CRON_TEMPLATE_ID));
  const [category, setCategory] = useState<string | null>(null);
  const record = useRecord(store);
  const { busy, install, uninstall, add, connect, installCron } = useStoreActions(store, context, items.setItems);
  return (
    <Stack gap={6} data-testid="skill-store">
      <GatewaySkills skills={skills} />
      {items.failure && (
        <Text size="xs" c="red" data-testid="store-error">
          {items.failure}
        </Text>
      )}
      <Categories store={store} chosen={category} choose={setCategory} />
      {items.items === null && !items.failure && <Loader size="xs" />}
      {items.items && <SkillRows skills={items.items} category={category} busy={busy} install={install} uninstall={uninstall} record={record} />}
      <StoreSection
        kind="agent"
        title={t("store.employees.title")}
        list={agents.items}
        failure={agents.failure}
        empty={t("store.employees.empty")}
        actions={(item) => (
          <>
            <Button size="compact-xs" variant="light" loading={busy.has(`agent:${item.id}`)} onClick={() => add(item, false)} data-testid="agent-add">
              {t("store.employees.add")}
            </Button>
            <Button size="compact-xs" variant="subtle" disabled={busy.has(`agent:${item.id}`)} onClick={() => add(item, true)} data-testid="agent-add-open">
              {t("store.employees.addOpen")}
            </Button>
          </>
        )}
      />
      <StoreSection
        kind="connector"
        title={t("store.connectors.title")}
        list={connectors.items}
        failure={connectors.failure}
        empty={t("store.connectors.empty")}
        actions={(item) => (
          <>
            <Button size="compact-xs" variant="subtle" onClick={() => record.open(`connector:${item.id}`, `${STORE}/connectors/${encodeURIComponent(item.id)}`)} data-testid="connector-detail">
              {t("store.details")}
            </Button>
            <Button size="compact-xs" variant="light" loading={busy.has(`connector:${item.id}`)} onClick={() => connect(item)} data-testid="connector-connect">
              {t("store.connectors.connect")}
            </Button>
          </>
        )}
        below={(item) => record.view(`connector:${item.id}`)}
      />
      <StoreSection
        kind="cron"
        title={t("store.crons.title")}
        list={crons.items}
        failure={crons.failure}
        empty={t("store.crons.empty")}
        actions={(item) => (
          <Button size="compact-xs" variant="light" loading={busy.has(`cron:${item.id}`)} onClick={() => installCron(item)} data-testid="cron-install">
            {t("store.crons.install")}
          </Button>
        )}
      />
    </Stack>
  );
}

/** The skills the gateway offers this user, with whether each is on. */
function GatewaySkills({ skills }: { skills: SkillEntry[] }) {
  const { t } = useTranslation("openclaw");
  if (skills.length === 0) return null;
  return (
    <Stack gap={2}>
      {skills.map((s) => (
        <Group key={s.id} gap={4} justify="space-between" wrap="nowrap">
          <Text size="sm" truncate>
            {s.name}
          </Text>
          <Badge size="xs" color={s.enabled ? "green" : "gray"}>
            {s.enabled ? t("store.skills.enabled") : t("store.skills.disabled")}
          </Badge>
        </Group>
      ))}
    </Stack>
  );
}
