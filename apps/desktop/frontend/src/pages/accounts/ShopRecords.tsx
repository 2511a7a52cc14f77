// The account's own records on its workbench: the store profile with the account's status,
// and the notes with their earlier versions. Each change is read back from the cloud.
import { Badge, Button, Card, Group, Loader, Select, Stack, Table, Text, Textarea, TextInput } from "@mantine/core";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  addShopNote,
  editShopNote,
  NOTE_MAX,
  noteHistory,
  noteProblem,
  saveStoreProfile,
  setShopStatus,
  SHOP_STATUSES,
  shopNotes,
  STORE_FIELDS,
  storeProfile,
  storeProfileProblems,
  type NoteVersion,
  type ShopNote,
  type ShopStatus,
  type StoreField,
  type StoreProfile,
  type StoreProfileReply,
} from "../../accounts/shopRecords";
import { useReloadOnRecovery } from "../../api/useRecovery";
import { FailureNotice } from "../../components/FailureNotice";
import { Detail } from "../../views/Cells";
import { formatDate } from "../../views/rows";
import type { Shop } from "./shops";

const known = (s: unknown): s is ShopStatus => typeof s === "string" && (SHOP_STATUSES as readonly string[]).includes(s);

function StatusPicker({ shop }: { shop: Shop & { status?: unknown } }) {
  const { t } = useTranslation("accounts");
  const [status, setStatus] = useState<string>(typeof shop.status === "string" ? shop.status : "");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);
  const change = async (next: string) => {
    if (!known(next) || next === status) return;
    const before = status;
    setStatus(next);
    setBusy(true);
    setFailed(null);
    setSaved(false);
    try {
      await setShopStatus(shop.id, next);
      setSaved(true);
    } catch (error) {
      setStatus(before);
      setFailed(error);
    } finally {
      setBusy(false);
    }
  };
  const words = (s: string) => (known(s) ? t(`shopStatus.values.${s}`) : t("shopStatus.unset"));
  return (
    <Stack gap={4}>
      <Group gap="xs" align="flex-end">
        <Select
          label={t("shopStatus.label")}
          placeholder={t("shopStatus.unset")}
          value={known(status) ? status : null}
          disabled={busy}
          allowDeselect={false}
          onChange={(value) => void change(value ?? "")}
          data={SHOP_STATUSES.map((s) => ({ value: s, label: words(s) }))}
          data-testid="shop-status"
        />
        <Badge variant="light" data-testid="shop-status-badge" data-status={status}>
          {words(status)}
        </Badge>
        {saved && (
          <Text size="sm" c="green" data-testid="shop-status-saved">
            {t("shopStatus.saved")}
          </Text>
        )}
      </Group>
      {failed !== null && <FailureNotice compact error={failed} what={t("shopStatus.saveWhat")} testId="shop-status-error" />}
    </Stack>
  );
}

/** The store profile's fields in two rows, each with its problem once a save was tried. */
function StoreFields({ draft, problems, onChange }: { draft: StoreProfile; problems: Partial<Record<StoreField, string>>; onChange: (next: StoreProfile) => void }) {
  const { t } = useTranslation("accounts");
  const row = (fields: readonly StoreField[]) => (
    <Group grow align="flex-start">
      {fields.map((k) => (
        <TextInput
          key={k}
          label={t(`storeProfile.fields.${k}`)}
          value={draft[k]}
          error={problems[k] ? t(`storeProfile.invalid.${problems[k]}`) : undefined}
          onChange={(e) => onChange({ ...draft, [k]: e.currentTarget.value })}
          data-testid={`store-field-${k}`}
        />
      ))}
    </Group>
  );
  return (
    <>
      {row(STORE_FIELDS.slice(0, 3))}
      {row(STORE_FIELDS.slice(3))}
    </>
  );
}

export function StoreProfileCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const [loaded, setLoaded] = useState<StoreProfileReply | null>(null);
  const [draft, setDraft] = useState<StoreProfile | null>(null);
  const [loadFailed, setLoadFailed] = useState<unknown>(null);
  const [saveFailed, setSaveFailed] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<"saved" | "unchanged" | null>(null);
  const [tried, setTried] = useState(false);
  const load = useCallback(() => {
    storeProfile(shop.id).then(
      (reply) => {
        setLoaded(reply);
        setDraft(reply.profile);
        setLoadFailed(null);
      },
      (error) => setLoadFailed(error ?? new Error("store profile")),
    );
  }, [shop.id]);
  useEffect(load, [load]);
  useReloadOnRecovery(loadFailed !== null, load);
  const problems = draft ? storeProfileProblems(draft) : {};
  const save = async () => {
    if (!loaded || !draft) return;
    setTried(true);
    setMessage(null);
    if (Object.keys(problems).length > 0) return;
    setBusy(true);
    setSaveFailed(null);
    try {
      const sent = await saveStoreProfile(shop.id, loaded.profile, draft);
      setMessage(sent ? "saved" : "unchanged");
      if (sent) load();
    } catch (error) {
      setSaveFailed(error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card withBorder data-testid="store-profile-card">
      <Text fw={600}>{t("storeProfile.title")}</Text>
      <Stack gap="xs" mt="xs">
        <StatusPicker shop={shop} />
        {loadFailed !== null && !loaded && <FailureNotice compact error={loadFailed} what={t("storeProfile.loadWhat")} testId="store-profile-load-error" onRetry={load} />}
        {!loaded && loadFailed === null && <Loader size="xs" />}
        {draft && (
          <>
            <StoreFields draft={draft} problems={tried ? problems : {}} onChange={setDraft} />
            <Group>
              <Button size="compact-sm" loading={busy} onClick={() => void save()} data-testid="store-save">
                {t("storeProfile.save")}
              </Button>
              {message && (
                <Text size="sm" c={message === "saved" ? "green" : "dimmed"} data-testid="store-saved">
                  {t(`storeProfile.${message}`)}
                </Text>
              )}
            </Group>
            {saveFailed !== null && <FailureNotice compact error={saveFailed} what={t("storeProfile.saveWhat")} testId="store-profile-error" />}
            {loaded && Object.keys(loaded.rest).length > 0 && <Detail value={loaded.rest} ns="accounts" />}
          </>
        )}
      </Stack>
    </Card>
  );
}

/** A note's earlier versions, newest first. */
function NoteHistory({ history, when }: { history: NoteVersion[]; when: (at: string) => string }) {
  const { t } = useTranslation("accounts");
  return (
    <Table data-testid="note-history-table">
      <Table.Tbody>
        {history.length === 0 && (
          <Table.Tr>
            <Table.Td c="dimmed">{t("notes.noHistory")}</Table.Td>
          </Table.Tr>
        )}
        {history.map((v, i) => (
          <Table.Tr key={i} data-testid="note-history-row">
            <Table.Td w="30%">
              <Text size="xs">{when(v.at)}</Text>
              <Text size="xs" c="dimmed">
                {v.author || t("notes.unknownAuthor")}
              </Text>
            </Table.Td>
            <Table.Td style={{ whiteSpace: "pre-wrap" }} data-cloud="1">
              {v.content}
            </Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}

function NoteEditButtons({ editing, busy, onEdit, onSave, onCancel }: { editing: boolean; busy: boolean; onEdit: () => void; onSave: () => void; onCancel: () => void }) {
  const { t } = useTranslation("accounts");
  if (!editing) {
    return (
      <Button size="compact-xs" variant="subtle" onClick={onEdit} data-testid="note-edit">
        {t("notes.edit")}
      </Button>
    );
  }
  return (
    <>
      <Button size="compact-xs" loading={busy} onClick={onSave} data-testid="note-edit-save">
        {t("notes.save")}
      </Button>
      <Button size="compact-xs" variant="default" disabled={busy} onClick={onCancel}>
        {t("notes.cancel")}
      </Button>
    </>
  );
}

function NoteRow({ shop, item, onChanged }: { shop: Shop; item: ShopNote; onChanged: () => void }) {
  const { t, i18n } = useTranslation("accounts");
  const lang = i18n.language === "en-US" ? "en-US" : "zh-CN";
  const [editing, setEditing] = useState<string | null>(null);
  const [history, setHistory] = useState<NoteVersion[] | null>(null);
  const [failed, setFailed] = useState<{ what: string; error: unknown } | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const when = (at: string) => (at ? (formatDate(at, lang) ?? at) : "—");
  const save = async () => {
    if (editing === null) return;
    const why = noteProblem(editing);
    setProblem(why);
    if (why) return;
    setBusy(true);
    setFailed(null);
    try {
      await editShopNote(shop.id, item.id, editing.trim());
      setEditing(null);
      setHistory(null);
      onChanged();
    } catch (error) {
      setFailed({ what: t("notes.saveWhat"), error });
    } finally {
      setBusy(false);
    }
  };
  const toggleHistory = async () => {
    if (history) {
      setHistory(null);
      return;
    }
    setFailed(null);
    try {
      setHistory(await noteHistory(shop.id, item.id));
    } catch (error) {
      setFailed({ what: t("notes.historyWhat"), error });
    }
  };
  return (
    <Stack gap={4} data-testid="note-row" data-note={item.id}>
      {editing === null ? (
        <Text size="sm" style={{ whiteSpace: "pre-wrap" }} data-testid="note-content" data-cloud="1">
          {item.content}
        </Text>
      ) : (
        <Textarea
          autosize
          minRows={2}
          value={editing}
          error={problem ? t(`notes.invalid.${problem}`, { max: NOTE_MAX }) : undefined}
          onChange={(e) => setEditing(e.currentTarget.value)}
          data-testid="note-edit-input"
        />
      )}
      <Group gap="xs">
        <Text size="xs" c="dimmed">
          {t("notes.byline", { author: item.author || t("notes.unknownAuthor"), at: when(item.updatedAt) })}
        </Text>
        <NoteEditButtons
          editing={editing !== null}
          busy={busy}
          onEdit={() => {
            setEditing(item.content);
            setProblem(null);
          }}
          onSave={() => void save()}
          onCancel={() => setEditing(null)}
        />
        <Button size="compact-xs" variant="subtle" onClick={() => void toggleHistory()} data-testid="note-history">
          {history ? t("notes.hideHistory") : t("notes.history")}
        </Button>
      </Group>
      {history && <NoteHistory history={history} when={when} />}
      {failed && <FailureNotice compact error={failed.error} what={failed.what} testId="note-error" />}
    </Stack>
  );
}

export function NotesCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const [notes, setNotes] = useState<ShopNote[] | null>(null);
  const [loadFailed, setLoadFailed] = useState<unknown>(null);
  const [draft, setDraft] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [addFailed, setAddFailed] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const load = useCallback(() => {
    shopNotes(shop.id).then(
      (list) => {
        setNotes(list);
        setLoadFailed(null);
      },
      (error) => setLoadFailed(error ?? new Error("notes")),
    );
  }, [shop.id]);
  useEffect(load, [load]);
  useReloadOnRecovery(loadFailed !== null, load);
  const add = async () => {
    const why = noteProblem(draft);
    setProblem(why);
    if (why) return;
    setBusy(true);
    setAddFailed(null);
    try {
      await addShopNote(shop.id, draft.trim());
      setDraft("");
      load();
    } catch (error) {
      setAddFailed(error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card withBorder data-testid="notes-card">
      <Text fw={600}>{t("notes.title")}</Text>
      <Stack gap="sm" mt="xs">
        {loadFailed !== null && <FailureNotice compact error={loadFailed} what={t("notes.loadWhat")} testId="notes-load-error" onRetry={load} />}
        {notes === null && loadFailed === null && <Loader size="xs" />}
        {notes?.length === 0 && (
          <Text size="sm" c="dimmed">
            {t("notes.empty")}
          </Text>
        )}
        {notes?.map((item) => <NoteRow key={`${item.id}-${item.updatedAt}`} shop={shop} item={item} onChanged={load} />)}
        <Textarea
          autosize
          minRows={2}
          placeholder={t("notes.placeholder")}
          value={draft}
          error={problem ? t(`notes.invalid.${problem}`, { max: NOTE_MAX }) : undefined}
          onChange={(e) => setDraft(e.currentTarget.value)}
          data-testid="note-input"
        />
        <Group>
          <Button size="compact-sm" loading={busy} onClick={() => void add()} data-testid="note-add">
            {t("notes.add")}
          </Button>
        </Group>
        {addFailed !== null && <FailureNotice compact error={addFailed} what={t("notes.addWhat")} testId="notes-error" />}
      </Stack>
    </Card>
  );
}
