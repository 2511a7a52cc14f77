// The console's role editor: a role's name and scopes picked from the catalogue (only
// scopes an enterprise may grant), optionally starting from a role of a team-size preset.
import { Alert, Button, Checkbox, Group, SegmentedControl, Stack, Text, TextInput } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { byCategory, isEnterpriseGrantable, isReadOnly, presetRoles, PRESETS, SCOPES } from "./catalogue";

const GRANTABLE = byCategory(SCOPES, isEnterpriseGrantable);
const ORDER = SCOPES.map((s) => s.name);
const inOrder = (names: Iterable<string>) => {
  const chosen = new Set(names);
  return ORDER.filter((n) => chosen.has(n) && isEnterpriseGrantable(n));
};

export function RoleEditor({ org }: { org: string }) {
  const { t } = useTranslation("enterpriseAdmin");
  const queryClient = useQueryClient();
  const [presetKey, setPresetKey] = useState<string>(PRESETS[0]?.key ?? "compact");
  const [name, setName] = useState("");
  const [scopes, setScopes] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const preset = PRESETS.find((p) => p.key === presetKey) ?? PRESETS[0]!;

  const toggle = (scope: string, on: boolean) => setScopes((list) => inOrder(on ? [...list, scope] : list.filter((s) => s !== scope)));
  const save = async () => {
    setBusy(true);
    setMessage(null);
    try {
      await api.post(`/enterprises/${encodeURIComponent(org)}/roles`, { name: name.trim(), scopes });
      setMessage({ ok: true, text: t("roleEditor.saved") });
      await queryClient.invalidateQueries({ queryKey: ["resource"] });
    } catch (e) {
      setMessage({ ok: false, text: e instanceof Error ? e.message : String(e) });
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
        <SegmentedControl value={presetKey} onChange={setPresetKey} data={PRESETS.map((p) => ({ value: p.key, label: p.label }))} data-testid="role-preset" />
        <Group gap="xs">
          {presetRoles(preset).map((r) => (
            <Button
              key={r.label}
              size="xs"
              variant="light"
              title={t("roleEditor.useRole")}
              onClick={() => {
                setName(r.label);
                setScopes(inOrder(r.scopes));
              }}
              data-testid="role-preset-role"
            >
              {r.label}
            </Button>
          ))}
        </Group>
      </Stack>
      <TextInput label={t("roleEditor.name")} value={name} onChange={(e) => setName(e.currentTarget.value)} data-testid="role-name" />
      <Group gap="xs">
        <Button size="xs" variant="default" onClick={() => setScopes(inOrder(ORDER.filter(isReadOnly)))} data-testid="role-read-only">
          {t("roleEditor.readOnly")}
        </Button>
        <Button size="xs" variant="default" onClick={() => setScopes([])}>
          {t("roleEditor.clear")}
        </Button>
        <Text size="sm" c="dimmed" data-testid="role-selected">
          {t("roleEditor.selected", { count: scopes.length })}
        </Text>
      </Group>
      {GRANTABLE.map((group) => (
        <Stack key={group.category} gap={4}>
          <Text size="sm" fw={600}>
            {group.category}
          </Text>
          {group.scopes.map((s) => (
            <Checkbox
              key={s.name}
              label={`${s.description} (${s.name})`}
              checked={scopes.includes(s.name)}
              onChange={(e) => toggle(s.name, e.currentTarget.checked)}
              data-testid="role-scope"
              data-scope={s.name}
            />
          ))}
        </Stack>
      ))}
      {message && (
        <Alert color={message.ok ? "green" : "red"} data-testid="role-message">
          {message.text}
        </Alert>
      )}
      <Group justify="flex-end">
        <Button loading={busy} disabled={!name.trim() || scopes.length === 0} onClick={() => void save()} data-testid="role-save">
          {t("roleEditor.save")}
        </Button>
      </Group>
    </Stack>
  );
}
