// The workspace's skills: what the gateway offers this user, and the organisation's store
// with install and removal (an install the organisation must approve waits as pending).
import { Badge, Button, Group, Loader, Stack, Text } from "@mantine/core";
import { useEffect, useMemo, useState } from "react";
import i18next from "i18next";
import { useTranslation } from "react-i18next";
import { failureText } from "../../wire/failure";
import { toast } from "../../api/toast";
import { AGENT_LISTING_ID, CONNECTOR_ID, StoreClient, addAgent, connectConnector, installSkill, listingsOf, uninstallSkill, type Listing } from "../../ai/runtime";
import type { SkillEntry } from "../../ai/rules";
import { rawInvoke } from "../../native/bridge";
import type { PageContext } from "./SellerAiSpace";

interface StoreSkill {
  slug: string;
  name?: string;
  description?: string;
  granted?: boolean;
}

function listOfSkills(payload: unknown): StoreSkill[] {
  const list = Array.isArray(payload) ? payload : ((payload as { items?: unknown; data?: unknown })?.items ?? (payload as { data?: unknown })?.data);
  return Array.isArray(list) ? (list as StoreSkill[]).filter((s) => s && typeof s.slug === "string") : [];
}

export function SkillStore({ context, skills }: { context: PageContext; skills: SkillEntry[] }) {
  const { t } = useTranslation("openclaw");
  const store = useMemo(() => new StoreClient({ coreBase: context.coreBase, token: context.token ?? "", enterpriseId: context.enterpriseId }), [context]);
  const [items, setItems] = useState<StoreSkill[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Set<string>>(new Set());
  const [agents, setAgents] = useState<Listing[] | null>(null);
  const [connectors, setConnectors] = useState<Listing[] | null>(null);
  const [listErrors, setListErrors] = useState<{ agents?: string; connectors?: string }>({});

  useEffect(() => {
    let live = true;
    const text = (e: unknown) => failureText(e, i18next.t);
    store.get("/market/openclaw/store/skills").then(
      (payload) => live && setItems(listOfSkills(payload)),
      (e: unknown) => live && setError(text(e)),
    );
    store.get("/market/openclaw/agents").then(
      (payload) => live && setAgents(listingsOf(payload, AGENT_LISTING_ID)),
      (e: unknown) => live && setListErrors((all) => ({ ...all, agents: text(e) })),
    );
    store.get("/market/openclaw/store/connectors").then(
      (payload) => live && setConnectors(listingsOf(payload, CONNECTOR_ID)),
      (e: unknown) => live && setListErrors((all) => ({ ...all, connectors: text(e) })),
    );
    return () => {
      live = false;
    };
  }, [store]);

  const deps = {
    store,
    invoke: (cmd: string, args?: Record<string, unknown>) => rawInvoke(cmd, args),
    jwt: context.token ?? "",
    enterpriseId: context.enterpriseId,
    dispatch: (event: string, detail: unknown) => window.dispatchEvent(new CustomEvent(event, { detail })),
  };

  const mark = (slug: string, granted: boolean) => setItems((list) => list?.map((s) => (s.slug === slug ? { ...s, granted } : s)) ?? list);
  const hold = (slug: string, on: boolean) =>
    setBusy((set) => {
      const next = new Set(set);
      if (on) next.add(slug);
      else next.delete(slug);
      return next;
    });

  const install = async (slug: string) => {
    if (busy.has(slug)) return;
    hold(slug, true);
    try {
      const outcome = await installSkill(deps, slug);
      if (outcome.kind === "pending") {
        toast(t("store.skills.pending"), "info");
        return;
      }
      mark(slug, true);
      toast(t("store.skills.installed"), "success");
    } catch (e) {
      toast(`${t("store.skills.installFailed")}: ${failureText(e, i18next.t)}`, "error");
    } finally {
      hold(slug, false);
    }
  };

  const uninstall = async (slug: string) => {
    if (busy.has(slug)) return;
    hold(slug, true);
    try {
      await uninstallSkill(deps, slug);
      mark(slug, false);
      toast(t("store.skills.uninstalled"), "success");
    } catch (e) {
      toast(failureText(e, i18next.t), "error");
    } finally {
      hold(slug, false);
    }
  };

  const add = async (listing: Listing, open: boolean) => {
    const key = `agent:${listing.id}`;
    if (busy.has(key)) return;
    hold(key, true);
    try {
      await addAgent(deps, listing.id, open);
      toast(t("store.employees.added"), "success");
    } catch (e) {
      toast(`${t("store.employees.addFailed")}: ${failureText(e, i18next.t)}`, "error");
    } finally {
      hold(key, false);
    }
  };

  const connect = async (listing: Listing) => {
    const key = `connector:${listing.id}`;
    if (busy.has(key)) return;
    hold(key, true);
    try {
      const outcome = await connectConnector(deps, listing.id);
      toast(t(outcome === "connected" ? "store.connectors.connected" : "store.connectors.comingSoon"), outcome === "connected" ? "success" : "info");
    } catch (e) {
      toast(failureText(e, i18next.t), "error");
    } finally {
      hold(key, false);
    }
  };

  const section = (title: string, list: Listing[] | null, failure: string | undefined, empty: string, kind: "agent" | "connector") => (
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
        <Group key={item.id} gap={4} justify="space-between" wrap="nowrap" data-testid={`store-${kind}`} data-id={item.id}>
          <Text size="sm" truncate title={item.description}>
            {item.name}
          </Text>
          {kind === "agent" ? (
            <Group gap={2} wrap="nowrap">
              <Button size="compact-xs" variant="light" loading={busy.has(`agent:${item.id}`)} onClick={() => void add(item, false)} data-testid="agent-add">
                {t("store.employees.add")}
              </Button>
              <Button size="compact-xs" variant="subtle" disabled={busy.has(`agent:${item.id}`)} onClick={() => void add(item, true)} data-testid="agent-add-open">
                {t("store.employees.addOpen")}
              </Button>
            </Group>
          ) : (
            <Button size="compact-xs" variant="light" loading={busy.has(`connector:${item.id}`)} onClick={() => void connect(item)} data-testid="connector-connect">
              {t("store.connectors.connect")}
            </Button>
          )}
        </Group>
      ))}
    </Stack>
  );

  return (
    <Stack gap={6} data-testid="skill-store">
      {skills.length > 0 && (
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
      )}
      {error && (
        <Text size="xs" c="red" data-testid="store-error">
          {error}
        </Text>
      )}
      {items === null && !error && <Loader size="xs" />}
      {items?.map((s) => (
        <Group key={s.slug} gap={4} justify="space-between" wrap="nowrap" data-testid="store-skill" data-slug={s.slug}>
          <Text size="sm" truncate>
            {s.name || s.slug}
          </Text>
          {s.granted ? (
            <Button size="compact-xs" variant="light" color="red" loading={busy.has(s.slug)} onClick={() => void uninstall(s.slug)} data-testid="skill-uninstall">
              {t("store.skills.uninstall")}
            </Button>
          ) : (
            <Button size="compact-xs" loading={busy.has(s.slug)} onClick={() => void install(s.slug)} data-testid="skill-install">
              {t("store.skills.install")}
            </Button>
          )}
        </Group>
      ))}
      {section(t("store.employees.title"), agents, listErrors.agents, t("store.employees.empty"), "agent")}
      {section(t("store.connectors.title"), connectors, listErrors.connectors, t("store.connectors.empty"), "connector")}
    </Stack>
  );
}
