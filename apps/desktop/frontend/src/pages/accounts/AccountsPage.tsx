// The seller-account list: the base and account-type tabs, search and filters, per-account
// browser control with the sync badge, exit-IP binding (also over selected rows), tags,
// the account's other pages, delete and restore, and the import.
import { FailureNotice } from "../../components/FailureNotice";
import { Button, Group, Select, Stack, Tabs, Text, TextInput, Title } from "@mantine/core";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate } from "react-router-dom";
import { holdsAny, useAuth } from "../../auth/useAuth";
import { useAccountStatus } from "../../sync/store";
import { ImportDialog } from "./ImportDialog";
import { BASE_TABS, tabOf, TYPE_TABS, typeOfTab, type AccountTab, type Shop } from "./shops";
import { useBrowserControl } from "./useBrowserControl";
import { BindIpDialog, ExtensionsDialog, TagsDialog, TagsPanel } from "./AccountDialogs";
import { ACCOUNT_TYPES } from "../../accounts/wizard";
import { useAccountList, useKnownTags } from "./useAccountList";
import { useAccountActions } from "./useAccountActions";
import { useAutoLoginToasts } from "./AccountRowActions";
import { AccountTable } from "./AccountTable";

const tabTitle = (tab: AccountTab) => ((BASE_TABS as readonly string[]).includes(tab) ? `tabs.${tab}` : `typeTabs.${tab}`);

export default function AccountsPage() {
  const { t } = useTranslation("accounts");
  const location = useLocation();
  const navigate = useNavigate();
  const auth = useAuth();
  const tab = tabOf(location.search);
  const list = useAccountList(tab);
  const { shops, selected, setSelected, reload } = list;
  const knownTags = useKnownTags(list.generation);
  const [binding, setBinding] = useState<Shop[] | null>(null);
  const [tagging, setTagging] = useState<Shop | null>(null);
  const [extensionsOf, setExtensionsOf] = useState<Shop | null>(null);
  const [importing, setImporting] = useState(false);
  const control = useBrowserControl(reload);
  const status = useAccountStatus();
  const actions = useAccountActions(reload);
  useAutoLoginToasts();

  const rowsById = useMemo(() => new Map(status.rows.map((r) => [r.accountId, r])), [status.rows]);
  const canManage = holdsAny(auth, ["shop:account:manage"]);
  const allTabs: AccountTab[] = [...BASE_TABS.filter((n) => n !== "trash" || canManage), ...TYPE_TABS];

  return (
    <Stack gap="md" data-testid="accounts-page">
      <Group justify="space-between">
        <Title order={2} data-testid="page-title">
          {t(tabTitle(tab))}
        </Title>
        {canManage && (
          <Group gap="xs">
            <Button onClick={() => navigate("/accounts/add")} data-testid="add-account">
              {t("add")}
            </Button>
            <Button variant="light" onClick={() => setImporting(true)} data-testid="import-open">
              {t("import.title")}
            </Button>
          </Group>
        )}
      </Group>
      <Tabs value={tab} onChange={(value) => navigate(value === "all" ? "/accounts" : `/accounts?tab=${value}`)}>
        <Tabs.List>
          {allTabs.map((name) => (
            <Tabs.Tab key={name} value={name} data-testid={`tab-${name}`}>
              {t(tabTitle(name))}
            </Tabs.Tab>
          ))}
        </Tabs.List>
      </Tabs>
      {tab === "tags" && <TagsPanel tags={knownTags} selected={list.tag} onPick={list.setTag} onChanged={reload} canManage={canManage} />}
      <ListFilters list={list} tab={tab} knownTags={knownTags} />
      {selected.size > 0 && <BatchBar count={selected.size} canManage={canManage} onBind={() => setBinding(shops.filter((s) => selected.has(s.id)))} onClear={() => setSelected(new Set())} />}
      {list.loadError !== null && <FailureNotice error={list.loadError} what={t("list.loadWhat")} testId="list-error" onRetry={reload} />}
      {!list.loading && shops.length === 0 && !list.loadError && (
        <Text c="dimmed" data-testid="empty-state">
          {t("empty")}
        </Text>
      )}
      {shops.length > 0 && (
        <AccountTable shops={shops} selected={selected} setSelected={setSelected} rowsById={rowsById} handlers={{ tab, canManage, control, actions, bind: setBinding, editTags: setTagging, extensions: setExtensionsOf }} />
      )}
      {importing && <ImportDialog onClose={() => setImporting(false)} onImported={reload} />}
      {binding && <BindIpDialog shops={binding} onClose={() => setBinding(null)} onBound={() => (setBinding(null), setSelected(new Set()), reload())} />}
      {tagging && <TagsDialog key={tagging.id} shop={tagging} known={knownTags} onClose={() => setTagging(null)} onSaved={() => (setTagging(null), reload())} />}
      {extensionsOf?.browserProfileId && <ExtensionsDialog profileId={extensionsOf.browserProfileId} onClose={() => setExtensionsOf(null)} />}
      {actions.dialog}
    </Stack>
  );
}

function ListFilters({ list, tab, knownTags }: { list: ReturnType<typeof useAccountList>; tab: AccountTab; knownTags: string[] }) {
  const { t } = useTranslation("accounts");
  return (
    <Group>
      <TextInput placeholder={t("searchPlaceholder")} value={list.search} onChange={(e) => list.setSearch(e.currentTarget.value)} data-testid="account-search" />
      {!typeOfTab(tab) && (
        <Select
          placeholder={t("columns.type")}
          miw={240}
          clearable
          value={list.type}
          onChange={list.setType}
          data={ACCOUNT_TYPES.map((value) => ({ value, label: t(`types.${value}`) }))}
          data-testid="type-filter"
        />
      )}
      <Select placeholder={t("filters.tag")} clearable value={list.tag} onChange={list.setTag} data={knownTags} data-testid="tag-filter" />
    </Group>
  );
}

/** The selected rows' bar: their count, binding one exit IP to all, and clearing the selection. */
function BatchBar({ count, canManage, onBind, onClear }: { count: number; canManage: boolean; onBind: () => void; onClear: () => void }) {
  const { t } = useTranslation("accounts");
  return (
    <Group data-testid="batch-bar">
      <Text size="sm" data-testid="batch-count">
        {t("batch.selected", { count })}
      </Text>
      {canManage && (
        <Button size="compact-sm" onClick={onBind} data-testid="batch-bind-ip">
          {t("batch.bindIp")}
        </Button>
      )}
      <Button size="compact-sm" variant="subtle" onClick={onClear}>
        {t("batch.clear")}
      </Button>
    </Group>
  );
}
