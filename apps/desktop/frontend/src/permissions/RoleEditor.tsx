// The console's role editor: a role's name and scopes picked from the catalogue (only
// scopes an enterprise may grant), optionally starting from a role of a team-size preset.
import { Alert, Button, Checkbox, Code, Group, SegmentedControl, Stack, Text, TextInput } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useSellerApi } from "../views/clients";
import { FailureNotice } from "../components/FailureNotice";
import { byCategory, categoryWords, isEnterpriseGrantable, isReadOnly, presetRoles, presetRoleWords, presetWords, PRESETS, SCOPES, scopeWords } from "./catalogue";

const GRANTABLE = byCategory(SCOPES, isEnterpriseGrantable);
const ORDER = SCOPES.map((s) => s.name);
/** Known scopes in catalogue order, then any others as they came (kept, never dropped). */
const inOrder = (names: Iterable<string>) => {
  const chosen = [...new Set(names)];
  const known = new Set(ORDER);
  return [...ORDER.filter((n) => chosen.includes(n)), ...chosen.filter((n) => !known.has(n))];
};

/** Checkboxes of the scopes an enterprise may grant, by category; the value stays in catalogue order. */
export function ScopePicker({ value, onChange }: { value: string[]; onChange: (scopes: string[]) => void }) {
  const { t } = useTranslation("members");
  const toggle = (scope: string, on: boolean) => onChange(inOrder(on ? [...value, scope] : value.filter((s) => s !== scope)));
  return (
    <Stack gap="sm">
      {GRANTABLE.map((group) => (
        <Stack key={group.category} gap={4}>
          <Text size="sm" fw={600} data-testid="scope-category">
            {categoryWords(group.category, t)}
          </Text>
          {group.scopes.map((s) => (
            <Checkbox
              key={s.name}
              label={
                <>
                  {scopeWords(s.name, t)} <Code>{s.name}</Code>
                </>
              }
              checked={value.includes(s.name)}
              onChange={(e) => toggle(s.name, e.currentTarget.checked)}
              data-testid="role-scope"
              data-scope={s.name}
            />
          ))}
        </Stack>
      ))}
    </Stack>
  );
}

/** Scopes of a reply: a list of names, or one under "scopes" or "data"; names outside the catalogue are kept. */
export function scopesOf(reply: unknown): string[] {
  const root = reply !== null && typeof reply === "object" && !Array.isArray(reply) ? (reply as Record<string, unknown>) : null;
  const list = Array.isArray(reply) ? reply : Array.isArray(root?.scopes) ? root.scopes : Array.isArray(root?.data) ? root.data : [];
  return inOrder((list as unknown[]).filter((s): s is string => typeof s === "string"));
}

/** A preset role's scopes as the editor takes them: only what an enterprise may grant. */
function grantableOf(scopes: string[]): string[] {
  return inOrder(scopes.filter(isEnterpriseGrantable));
}

export function RoleEditor({ org }: { org: string }) {
  const { t } = useTranslation("members");
  const api = useSellerApi();
  const queryClient = useQueryClient();
  const [presetKey, setPresetKey] = useState<string>(PRESETS[0]?.key ?? "compact");
  const [name, setName] = useState("");
  const [scopes, setScopes] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<{ ok: true } | { ok: false; error: unknown } | null>(null);
  const preset = PRESETS.find((p) => p.key === presetKey) ?? PRESETS[0]!;

  const save = async () => {
    setBusy(true);
    setSaved(null);
    try {
      await api.post(`/enterprises/${encodeURIComponent(org)}/roles`, { name: name.trim(), scopes });
      setSaved({ ok: true });
      await queryClient.invalidateQueries({ queryKey: ["resource"] });
    } catch (e) {
      setSaved({ ok: false, error: e });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Stack data-testid="role-editor">
      <Stack gap={4}>
        <Text size="sm" fw={600}>
          {t("roleEditor.preset")}
        </Text>
        <SegmentedControl value={presetKey} onChange={setPresetKey} data={PRESETS.map((p) => ({ value: p.key, label: presetWords(p, t) }))} data-testid="role-preset" />
        <Group gap="xs">
          {presetRoles(preset).map((r) => (
            <Button
              key={r.label}
              size="xs"
              variant="light"
              title={t("roleEditor.useRole")}
              onClick={() => {
                setName(presetRoleWords(r, t));
                setScopes(grantableOf(r.scopes));
              }}
              data-testid="role-preset-role"
            >
              {presetRoleWords(r, t)}
            </Button>
          ))}
        </Group>
      </Stack>
      <TextInput label={t("roleEditor.name")} value={name} onChange={(e) => setName(e.currentTarget.value)} data-testid="role-name" />
      <Group gap="xs">
        <Button size="xs" variant="default" onClick={() => setScopes(grantableOf(ORDER.filter(isReadOnly)))} data-testid="role-read-only">
          {t("roleEditor.readOnly")}
        </Button>
        <Button size="xs" variant="default" onClick={() => setScopes([])}>
          {t("roleEditor.clear")}
        </Button>
        <Text size="sm" c="dimmed" data-testid="role-selected">
          {t("roleEditor.selected", { count: scopes.length })}
        </Text>
      </Group>
      <ScopePicker value={scopes} onChange={setScopes} />
      {saved?.ok && (
        <Alert color="green" data-testid="role-message">
          {t("roleEditor.saved")}
        </Alert>
      )}
      {saved && !saved.ok && <FailureNotice error={saved.error} what={t("roleEditor.saveWhat")} testId="role-failure" />}
      <Group justify="flex-end">
        <Button loading={busy} disabled={!name.trim() || scopes.length === 0} onClick={() => void save()} data-testid="role-save">
          {t("roleEditor.save")}
        </Button>
      </Group>
    </Stack>
  );
}
