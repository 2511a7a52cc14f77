// The workspace's skills: what the gateway offers this user, and the organisation's store
// with install and removal (an install the organisation must approve waits as pending).
import { Badge, Button, Group, Loader, Stack, Text } from "@mantine/core";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "../../api/toast";
import { StoreClient, installSkill, uninstallSkill } from "../../ai/runtime";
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

  useEffect(() => {
    let live = true;
    store.get("/market/openclaw/store/skills").then(
      (payload) => live && setItems(listOfSkills(payload)),
      (e: unknown) => live && setError(e instanceof Error ? e.message : String(e)),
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
      toast(`${t("store.skills.installFailed")}: ${e instanceof Error ? e.message : String(e)}`, "error");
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
      toast(e instanceof Error ? e.message : String(e), "error");
    } finally {
      hold(slug, false);
    }
  };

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
                {s.enabled ? "on" : "off"}
              </Badge>
            </Group>
          ))}
        </Stack>
      )}
      {error && (
        <Text size="xs" c="red">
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
    </Stack>
  );
}
