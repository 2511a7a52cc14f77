// The gateway's configuration, edited through forms built from its schema. Values and
// descriptions are shown as text only.
import { Alert, Button, Checkbox, Group, NativeSelect, Stack, Text, TextInput, Textarea } from "@mantine/core";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { GatewayClient } from "../../ai/gatewayClient";
import { gatewayFailureText } from "../../ai/failureWords";
import { i18next } from "../../i18n";
import {
  configSetRequest,
  configSnapshot,
  dialectOf,
  fieldText,
  parseFieldInput,
  settingsSections,
  valueAt,
  withValueAt,
  type ConfigSnapshot,
  type Field,
} from "../../ai/views";

interface Editor {
  config: Record<string, unknown>;
  edit: (field: Field, input: string | boolean) => string | null;
}

function FieldEditor({ field, editor }: { field: Field; editor: Editor }) {
  const value = valueAt(editor.config, field.path);
  const [input, setInput] = useState(() => fieldText(field, value));
  const [error, setError] = useState<string | null>(null);
  const id = field.path.join(".");
  // A configuration loaded again shows its own value.
  const shown = useRef(value);
  useEffect(() => {
    if (shown.current !== value) {
      shown.current = value;
      setInput(fieldText(field, value));
      setError(null);
    }
  }, [field, value]);

  const commit = (raw: string | boolean) => {
    const problem = editor.edit(field, raw);
    setError(problem);
    if (!problem) shown.current = valueAt(editor.config, field.path);
  };

  const common = { label: field.title, description: field.description || undefined, error: error ?? undefined, "data-testid": "setting", "data-path": id };
  if (field.kind === "boolean") {
    return <Checkbox {...common} checked={value === true} onChange={(e) => commit(e.currentTarget.checked)} />;
  }
  if (field.kind === "enum") {
    return <NativeSelect {...common} value={typeof value === "string" ? value : ""} data={["", ...field.options]} onChange={(e) => commit(e.currentTarget.value)} />;
  }
  if (field.kind === "json") {
    return <Textarea {...common} autosize minRows={2} maxRows={12} ff="monospace" value={input} onChange={(e) => setInput(e.currentTarget.value)} onBlur={() => commit(input)} />;
  }
  return (
    <TextInput
      {...common}
      type={field.secret ? "password" : "text"}
      inputMode={field.kind === "string" ? undefined : "decimal"}
      value={input}
      onChange={(e) => setInput(e.currentTarget.value)}
      onBlur={() => commit(input)}
      onKeyDown={(e) => e.key === "Enter" && commit(input)}
    />
  );
}

function FieldGroup({ field, editor, depth }: { field: Field; editor: Editor; depth: number }) {
  if (field.kind !== "group") return <FieldEditor field={field} editor={editor} />;
  return (
    <fieldset className="ai-fieldset" data-testid="setting-group" data-path={field.path.join(".")}>
      {depth > 0 && <legend>{field.title}</legend>}
      {depth > 0 && field.description && (
        <Text size="xs" c="dimmed">
          {field.description}
        </Text>
      )}
      <Stack gap={6}>
        {field.children.map((child) => (
          <FieldGroup key={child.path.join(".")} field={child} editor={editor} depth={depth + 1} />
        ))}
      </Stack>
    </fieldset>
  );
}

/** The configuration and its schema (read on every connect and on a change elsewhere unless edits are unsaved), the draft and its saving. */
function useSettings(client: GatewayClient) {
  const { t } = useTranslation("openclaw");
  const [sections, setSections] = useState<Field[] | null>(null);
  const [snapshot, setSnapshot] = useState<ConfigSnapshot | null>(null);
  const [draft, setDraft] = useState<Record<string, unknown> | null>(null);
  const [section, setSection] = useState<string>("");
  const [error, setError] = useState<string | null>(null);
  const [changedElsewhere, setChangedElsewhere] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const dirty = useRef(false);

  const load = useCallback(() => {
    void Promise.all([client.call("config.get", {}), client.call("config.schema", {})]).then(
      ([config, schema]) => {
        const snap = configSnapshot(config);
        const found = settingsSections(schema);
        setSnapshot(snap);
        setDraft(snap.config);
        setSections(found);
        setSection((chosen) => (chosen && found.some((f) => f.path[0] === chosen) ? chosen : (found[0]?.path[0] ?? "")));
        dirty.current = false;
        setChangedElsewhere(false);
        setError(null);
      },
      (e: unknown) => setError(gatewayFailureText(e, i18next.t)),
    );
  }, [client]);

  useEffect(() => client.onConnect(load), [client, load]);
  useEffect(
    () =>
      client.subscribe("config-changed", () => {
        // Unsaved edits stay; the user is told the configuration moved on.
        if (dirty.current) setChangedElsewhere(true);
        else load();
      }),
    [client, load],
  );

  const editor: Editor | null = draft
    ? {
        config: draft,
        edit: (field, input) => {
          const parsed = parseFieldInput(field, input, t);
          if (!parsed.ok) return parsed.error;
          if (JSON.stringify(valueAt(draft, field.path)) === JSON.stringify(parsed.value)) return null;
          dirty.current = true;
          setSaved(false);
          setDraft((current) => withValueAt(current ?? {}, field.path, parsed.value));
          return null;
        },
      }
    : null;

  const save = async () => {
    if (!draft || !snapshot) return;
    const request = configSetRequest(draft, snapshot, dialectOf(client.features.methods));
    setSaving(true);
    try {
      await client.call(request.method, request.params);
      setSaved(true);
      dirty.current = false;
      load();
    } catch (e) {
      setError(gatewayFailureText(e, i18next.t));
    } finally {
      setSaving(false);
    }
  };
  return { sections, draft, section, setSection, error, changedElsewhere, saving, saved, load, editor, save };
}

export function SettingsView({ client }: { client: GatewayClient }) {
  const { t } = useTranslation("openclaw");
  const { sections, draft, section, setSection, error, changedElsewhere, saving, saved, load, editor, save } = useSettings(client);
  const shown = sections?.find((f) => f.path[0] === section);

  return (
    <Stack gap="xs" data-testid="settings-view">
      <Group justify="space-between">
        <Text fw={600}>{t("views.settings.title")}</Text>
        <Group gap="xs">
          <Button size="compact-xs" variant="subtle" onClick={load} data-testid="settings-reload">
            {t("views.settings.reload")}
          </Button>
          <Button size="compact-sm" disabled={!draft} loading={saving} onClick={() => void save()} data-testid="settings-save">
            {t("views.settings.save")}
          </Button>
        </Group>
      </Group>
      {error && (
        <Alert color="red" data-testid="view-error">
          {error}
        </Alert>
      )}
      {changedElsewhere && (
        <Alert color="yellow" data-testid="settings-changed">
          {t("views.settings.changedElsewhere")}
        </Alert>
      )}
      {saved && (
        <Text size="xs" c="green" data-testid="settings-saved">
          {t("views.settings.saved")}
        </Text>
      )}
      {sections !== null && sections.length === 0 && (
        <Text c="dimmed" data-testid="view-empty">
          {t("views.settings.noSchema")}
        </Text>
      )}
      {sections !== null && sections.length > 0 && editor && (
        <Group align="flex-start" wrap="nowrap" gap="sm">
          <Stack gap={2} className="ai-sections" data-testid="settings-sections">
            {sections.map((f) => (
              <Button key={f.path[0]} size="compact-xs" variant={f.path[0] === section ? "filled" : "subtle"} justify="flex-start" onClick={() => setSection(f.path[0])} data-testid="settings-section" data-section={f.path[0]}>
                {f.title}
              </Button>
            ))}
          </Stack>
          <div className="ai-settings-body">{shown && <FieldGroup key={section} field={shown} editor={editor} depth={0} />}</div>
        </Group>
      )}
    </Stack>
  );
}
