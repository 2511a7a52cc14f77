// The account table: a row per account with its selection, star, name (platform, site,
// provisioning state and tags), exit IP, sync state, browser state and actions.
import { ActionIcon, Badge, Checkbox, Group, Stack, Table, Text, UnstyledButton } from "@mantine/core";
import { IconStar, IconStarFilled } from "@tabler/icons-react";
import type { Dispatch, SetStateAction } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { isDesktop } from "../../native/bridge";
import type { SyncRow } from "../../sync/rules";
import { SyncBadge } from "../../sync/SyncCentre";
import { exitIpText } from "../../accounts/families";
import { badgeRow } from "../../accounts/listRules";
import { RowActions, type RowHandlers } from "./AccountRowActions";
import { COLUMN_WIDTHS, STICKY_ACTIONS, TABLE_MIN_WIDTH, WRAPPING_BADGE } from "./accountTableLayout";
import type { Shop } from "./shops";

interface TableProps {
  shops: Shop[];
  selected: Set<string>;
  setSelected: Dispatch<SetStateAction<Set<string>>>;
  rowsById: Map<string, SyncRow>;
  handlers: RowHandlers;
}

export function AccountTable({ shops, selected, setSelected, rowsById, handlers }: TableProps) {
  const { t } = useTranslation("accounts");
  const toggle = (id: string, on: boolean) =>
    setSelected((before) => {
      const next = new Set(before);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  return (
    <div style={{ overflowX: "auto" }} data-testid="account-table-scroll">
      <Table highlightOnHover data-testid="account-table" style={{ tableLayout: "fixed", minWidth: TABLE_MIN_WIDTH }}>
        <colgroup>
          {COLUMN_WIDTHS.map((w, i) => (
            <col key={i} style={w === undefined ? undefined : { width: w }} />
          ))}
        </colgroup>
        <Table.Thead>
          <Table.Tr>
            <Table.Th>
              <Checkbox
                aria-label={t("columns2.select")}
                checked={selected.size > 0 && selected.size === shops.length}
                indeterminate={selected.size > 0 && selected.size < shops.length}
                onChange={(e) => setSelected(e.currentTarget.checked ? new Set(shops.map((s) => s.id)) : new Set())}
                data-testid="select-all"
              />
            </Table.Th>
            <Table.Th />
            <Table.Th>{t("columns.name")}</Table.Th>
            <Table.Th>{t("columns2.ip")}</Table.Th>
            <Table.Th>{t("columns.sync")}</Table.Th>
            <Table.Th>{t("columns.browser")}</Table.Th>
            <Table.Th style={STICKY_ACTIONS}>{t("columns.actions")}</Table.Th>
          </Table.Tr>
        </Table.Thead>
        <Table.Tbody>
          {shops.map((shop) => (
            <AccountRow key={shop.id} shop={shop} checked={selected.has(shop.id)} onCheck={(on) => toggle(shop.id, on)} statusRow={rowsById.get(shop.id)} handlers={handlers} />
          ))}
        </Table.Tbody>
      </Table>
    </div>
  );
}

interface RowProps {
  shop: Shop;
  checked: boolean;
  onCheck: (on: boolean) => void;
  statusRow: SyncRow | undefined;
  handlers: RowHandlers;
}

function AccountRow({ shop, checked, onCheck, statusRow, handlers }: RowProps) {
  const { t } = useTranslation("accounts");
  const { control } = handlers;
  const pid = control.running[shop.id];
  const ip = exitIpText(shop.exitIp);
  return (
    <Table.Tr data-testid="account-row" data-account={shop.id} data-running={pid !== undefined ? "true" : "false"}>
      <Table.Td>
        <Checkbox aria-label={t("columns2.select")} checked={checked} onChange={(e) => onCheck(e.currentTarget.checked)} data-testid="row-select" />
      </Table.Td>
      <Table.Td>
        <ActionIcon variant="subtle" color="yellow" aria-label="star" onClick={() => void handlers.actions.star(shop)}>
          {shop.starred ? <IconStarFilled size={16} /> : <IconStar size={16} />}
        </ActionIcon>
      </Table.Td>
      <Table.Td>
        <AccountName shop={shop} />
      </Table.Td>
      <Table.Td>
        <Text size="xs" data-testid="row-ip">
          {ip || "—"}
        </Text>
      </Table.Td>
      <Table.Td>{isDesktop() && <SyncBadge wrap row={badgeRow(statusRow, pid === undefined && Boolean(control.stopped[shop.id]))} />}</Table.Td>
      <Table.Td>
        <Stack gap={2}>
          <Text size="xs" data-testid="running-state">
            {pid !== undefined ? t("runningPid", { pid }) : t("stopped")}
          </Text>
          {control.errors[shop.id] && (
            // Whole: what happened and what to do, the log's place included.
            <Text size="xs" c="red" data-testid="row-error" style={{ overflowWrap: "anywhere" }}>
              {control.errors[shop.id]}
            </Text>
          )}
        </Stack>
      </Table.Td>
      <Table.Td style={STICKY_ACTIONS}>
        <RowActions shop={shop} pid={pid} ip={ip} handlers={handlers} />
      </Table.Td>
    </Table.Tr>
  );
}

/** The account's name (opens its page), platform and site, provisioning state and tags. */
function AccountName({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const navigate = useNavigate();
  const tags = Array.isArray(shop.tags) ? shop.tags.filter((x): x is string => typeof x === "string") : [];
  const provisioning = shop.provisionStatus === "provisioning" || shop.provisionStatus === "failed" ? shop.provisionStatus : null;
  return (
    <Stack gap={2} align="flex-start">
      <UnstyledButton onClick={() => navigate(`/accounts/${encodeURIComponent(shop.id)}`)} className="account-name" data-testid="account-name">
        {shop.name ?? shop.id}
      </UnstyledButton>
      <Text size="xs" c="dimmed" data-testid="row-platform">
        {[shop.platform ?? shop.platformId, shop.marketplace].filter(Boolean).join(" · ")}
      </Text>
      {provisioning && (
        <Badge size="xs" color={provisioning === "failed" ? "red" : "blue"} variant="light" styles={WRAPPING_BADGE} data-testid="provision-badge" title={shop.provisionError ?? undefined}>
          {t(`provision.${provisioning}`)}
        </Badge>
      )}
      {tags.length > 0 && (
        <Group gap={4} data-testid="row-tags">
          {tags.map((x) => (
            <Badge key={x} size="xs" variant="outline" tt="none" styles={WRAPPING_BADGE} data-testid="row-tag">
              {x}
            </Badge>
          ))}
        </Group>
      )}
    </Stack>
  );
}
