// The account list's dialogs: exit-IP binding (one account or the selected ones), an
// account's tags, the tag tab's rename and merge, and a profile's synced extensions.
import { Alert, Badge, Button, Checkbox, Group, Modal, Select, Stack, TagsInput, Text, TextInput } from "@mantine/core";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { bindExitIp, exitIps, exitIpText, installedExtensions, mergeTags, rebindExitIp, renameTag, setTags, type ExitIp } from "../../accounts/families";
import { note } from "../../browser/toasts";
import { failureText } from "../../wire/failure";
import { i18next } from "../../i18n";
import type { Shop } from "./shops";
import { regionText, statusText } from "../../views/Cells";

export function BindIpDialog({ shops, onClose, onBound }: { shops: Shop[]; onClose: () => void; onBound: () => void }) {
  const { t } = useTranslation("accounts");
  const [ips, setIps] = useState<ExitIp[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [choice, setChoice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    exitIps().then(setIps, (e) => {
      setIps([]);
      setLoadError(failureText(e, i18next.t));
    });
  }, []);
  const submit = async () => {
    if (!choice) return;
    setBusy(true);
    setError(null);
    try {
      const single = shops.length === 1 ? shops[0]! : null;
      // An account that has an exit IP is rebound; others are bound.
      if (single && exitIpText(single.exitIp)) await rebindExitIp(single.id, choice);
      else await bindExitIp(choice, shops.map((s) => s.id));
      note(t("bind.done", { ip: ips?.find((i) => i.id === choice)?.ip ?? choice }), "success");
      onBound();
    } catch (e) {
      setError(t("bind.failed", { error: failureText(e, i18next.t) }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal opened onClose={onClose} title={shops.length > 1 ? t("bind.titleMany", { count: shops.length }) : t("bind.title")}>
      <Stack gap="sm" data-testid="bind-ip-dialog">
        <Group gap={4}>
          {shops.map((s) => (
            <Badge key={s.id} variant="light">
              {s.name ?? s.id}
            </Badge>
          ))}
        </Group>
        {loadError && <Alert color="red">{loadError}</Alert>}
        {ips && ips.length === 0 && !loadError && <Text c="dimmed">{t("bind.none")}</Text>}
        <Select
          label={t("bind.choose")}
          data={(ips ?? []).map((i) => ({ value: i.id, label: [i.ip, i.region && regionText(i.region), statusText(i.status)].filter(Boolean).join(" · ") }))}
          value={choice}
          onChange={setChoice}
          data-testid="bind-ip-select"
        />
        {error && (
          <Text c="red" size="sm" data-testid="bind-ip-error">
            {error}
          </Text>
        )}
        <Group justify="flex-end">
          <Button onClick={() => void submit()} disabled={!choice} loading={busy} data-testid="bind-ip-submit">
            {t("bind.submit")}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}

export function TagsDialog({ shop, known, onClose, onSaved }: { shop: Shop; known: string[]; onClose: () => void; onSaved: () => void }) {
  const { t } = useTranslation("accounts");
  const [tags, setTagList] = useState<string[]>(Array.isArray(shop.tags) ? shop.tags.filter((x): x is string => typeof x === "string") : []);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await setTags(shop.id, tags.map((x) => x.trim()).filter(Boolean));
      note(t("tags.saved"), "success");
      onSaved();
    } catch (e) {
      setError(t("tags.failed", { error: failureText(e, i18next.t) }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal opened onClose={onClose} title={`${t("tags.edit")} · ${shop.name ?? shop.id}`}>
      <Stack gap="sm" data-testid="tags-dialog">
        <TagsInput value={tags} onChange={setTagList} data-testid="tags-input" />
        {known.length > 0 && (
          <Group gap={4}>
            {known.filter((k) => !tags.includes(k)).map((k) => (
              <Button key={k} size="compact-xs" variant="default" onClick={() => setTagList((list) => [...list, k])}>
                + {k}
              </Button>
            ))}
          </Group>
        )}
        {error && (
          <Text c="red" size="sm" data-testid="tags-error">
            {error}
          </Text>
        )}
        <Group justify="flex-end">
          <Button onClick={() => void save()} loading={busy} data-testid="tags-save">
            {t("tags.save")}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}

/** The tag tab: pick a tag to filter on; rename one tag or merge the checked ones. */
export function TagsPanel({ tags, selected, onPick, onChanged, canManage }: { tags: string[]; selected: string | null; onPick: (tag: string | null) => void; onChanged: () => void; canManage: boolean }) {
  const { t } = useTranslation("accounts");
  const [checked, setChecked] = useState<string[]>([]);
  const [target, setTarget] = useState("");
  const [error, setError] = useState<string | null>(null);
  const run = async (action: () => Promise<unknown>, pick: string) => {
    setError(null);
    try {
      await action();
      note(t("tags.done"), "success");
      setChecked([]);
      setTarget("");
      if (selected && (checked.includes(selected) || selected === checked[0])) onPick(pick);
      onChanged();
    } catch (e) {
      setError(failureText(e, i18next.t));
    }
  };
  return (
    <Stack gap="xs" data-testid="tags-panel">
      {tags.length === 0 ? (
        <Text c="dimmed">{t("tags.none")}</Text>
      ) : (
        <Group gap={6}>
          {tags.map((tag) => (
            <Group key={tag} gap={2} wrap="nowrap">
              {canManage && <Checkbox size="xs" checked={checked.includes(tag)} onChange={(e) => setChecked((c) => (e.currentTarget.checked ? [...c, tag] : c.filter((x) => x !== tag)))} aria-label={tag} />}
              <Button size="compact-xs" variant={selected === tag ? "filled" : "light"} onClick={() => onPick(selected === tag ? null : tag)} data-testid="tag-chip" data-tag={tag}>
                {tag}
              </Button>
            </Group>
          ))}
        </Group>
      )}
      {canManage && checked.length > 0 && (
        <Group gap="xs">
          <TextInput size="xs" placeholder={checked.length === 1 ? t("tags.renameTo") : t("tags.merge")} value={target} onChange={(e) => setTarget(e.currentTarget.value)} data-testid="tag-target" />
          {checked.length === 1 ? (
            <Button size="compact-sm" disabled={!target.trim()} onClick={() => void run(() => renameTag(checked[0]!, target.trim()), target.trim())} data-testid="tag-rename">
              {t("tags.rename")}
            </Button>
          ) : (
            <Button size="compact-sm" disabled={!target.trim()} onClick={() => void run(() => mergeTags(checked, target.trim()), target.trim())} data-testid="tag-merge">
              {t("tags.mergeSelected")}
            </Button>
          )}
        </Group>
      )}
      {!selected && tags.length > 0 && (
        <Text size="xs" c="dimmed">
          {t("tags.filterHint")}
        </Text>
      )}
      {error && (
        <Text c="red" size="sm" data-testid="tag-error">
          {error}
        </Text>
      )}
    </Stack>
  );
}

export function ExtensionsDialog({ profileId, onClose }: { profileId: string; onClose: () => void }) {
  const { t } = useTranslation("accounts");
  const [list, setList] = useState<{ id: string; name: string }[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    installedExtensions(profileId).then(setList, (e) => {
      setList([]);
      setError(failureText(e, i18next.t));
    });
  }, [profileId]);
  return (
    <Modal opened onClose={onClose} title={t("ext.title")}>
      <Stack gap="xs" data-testid="extensions-dialog">
        {error && <Alert color="red">{error}</Alert>}
        {list && list.length === 0 && !error && <Text c="dimmed">{t("ext.none")}</Text>}
        {list && list.length > 0 && (
          <>
            <Text size="xs" c="dimmed">
              {t("ext.hint")}
            </Text>
            {list.map((x) => (
              <Text key={x.id} size="sm" data-testid="extension-item">
                {x.name}
              </Text>
            ))}
          </>
        )}
      </Stack>
    </Modal>
  );
}
