// The organisation's elastic IPs, opened from an account's network card: listed (all, or only
// those the platform manages), one read whole, a new one allocated in a region, one retired
// after a question.
import { Button, Group, Modal, Select, Stack, Switch, Table, Text } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { allocateEip, eipDetail, listEips, retireEip, type Eip } from "../../accounts/eip";
import { provisionRegions } from "../../accounts/families";
import { note } from "../../browser/toasts";
import { FailureNotice } from "../../components/FailureNotice";
import { Detail, regionText, statusText } from "../../views/Cells";
import { useCloudRead } from "./cloudRead";
import { useConfirm } from "./useConfirm";

function EipDetail({ id }: { id: string }) {
  const { t } = useTranslation("accounts");
  const detail = useCloudRead(["eip", id], () => eipDetail(id));
  if (detail.isPending) return null;
  if (detail.isError) return <FailureNotice compact error={detail.error} what={t("eip.detailWhat")} testId="eip-detail-error" />;
  return <Detail value={detail.data} ns="accounts" />;
}

function EipRow({ eip, onRetire }: { eip: Eip; onRetire: () => void }) {
  const { t } = useTranslation(["accounts", "common"]);
  const [open, setOpen] = useState(false);
  const retired = eip.status === "retired" || eip.status === "released";
  return (
    <>
      <Table.Tr data-testid="eip-row" data-eip={eip.id} data-status={eip.status}>
        <Table.Td data-cloud="1">{eip.ip || eip.id}</Table.Td>
        <Table.Td>{eip.region ? t(`regionNames.${eip.region}`, { defaultValue: regionText(eip.region) }) : "—"}</Table.Td>
        <Table.Td data-testid="eip-status">{statusText(eip.status, "accounts")}</Table.Td>
        <Table.Td>{eip.managed === null ? "—" : t(eip.managed ? "eip.managed" : "eip.unmanaged")}</Table.Td>
        <Table.Td>
          <Group gap={4} wrap="nowrap">
            <Button size="compact-xs" variant="subtle" onClick={() => setOpen((o) => !o)} data-testid="eip-detail">
              {open ? t("common:actions.hideDetails") : t("common:actions.details")}
            </Button>
            {!retired && (
              <Button size="compact-xs" variant="subtle" color="red" onClick={onRetire} data-testid="eip-retire">
                {t("eip.retire")}
              </Button>
            )}
          </Group>
        </Table.Td>
      </Table.Tr>
      {open && (
        <Table.Tr>
          <Table.Td colSpan={5}>
            <EipDetail id={eip.id} />
          </Table.Td>
        </Table.Tr>
      )}
    </>
  );
}

/** A new elastic IP in one of the regions the cloud provisions in. */
function AllocateEip({ onAllocated }: { onAllocated: (eip: Eip) => void }) {
  const { t } = useTranslation("accounts");
  const regions = useCloudRead(["provision-regions"], provisionRegions);
  const [region, setRegion] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<unknown>(null);
  const allocate = async () => {
    if (!region) return;
    setBusy(true);
    setFailed(null);
    try {
      onAllocated(await allocateEip(region));
    } catch (error) {
      setFailed(error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Stack gap={4}>
      <Group gap="xs" align="flex-end">
        <Select
          label={t("eip.region")}
          data={(regions.data ?? []).map((r) => ({ value: r.value, label: r.label === r.value ? t(`regionNames.${r.value}`, { defaultValue: regionText(r.value) }) : r.label }))}
          value={region}
          onChange={setRegion}
          data-testid="eip-region"
        />
        <Button loading={busy} disabled={!region} onClick={() => void allocate()} data-testid="eip-allocate">
          {t("eip.allocate")}
        </Button>
      </Group>
      {regions.isError && <FailureNotice compact error={regions.error} what={t("eip.regionsWhat")} testId="eip-regions-error" />}
      {failed !== null && <FailureNotice compact error={failed} what={t("eip.allocateWhat")} testId="eip-allocate-error" />}
    </Stack>
  );
}

export function EipDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation(["accounts", "common"]);
  const [onlyManaged, setOnlyManaged] = useState(false);
  const queryClient = useQueryClient();
  const eips = useCloudRead(["eips", onlyManaged], () => listEips(onlyManaged));
  const confirm = useConfirm();
  const [failed, setFailed] = useState<unknown>(null);
  const reload = () => void queryClient.invalidateQueries({ queryKey: ["eips"] });
  const retire = async (eip: Eip) => {
    const asked = { title: t("eip.retireTitle"), message: t("eip.retireMessage", { ip: eip.ip || eip.id }), confirmLabel: t("eip.retire") };
    if (!(await confirm.ask(asked))) return;
    setFailed(null);
    try {
      await retireEip(eip.id);
      note(t("eip.retired", { ip: eip.ip || eip.id }), "success");
      reload();
      void queryClient.invalidateQueries({ queryKey: ["eip", eip.id] });
    } catch (error) {
      setFailed(error);
    }
  };
  const allocated = (eip: Eip) => {
    note(t("eip.allocated", { ip: eip.ip || eip.id }), "success");
    reload();
  };
  return (
    <Modal opened onClose={onClose} size="lg" title={t("eip.title")}>
      <Stack gap="sm" data-testid="eip-dialog">
        <Switch label={t("eip.onlyManaged")} checked={onlyManaged} onChange={(e) => setOnlyManaged(e.currentTarget.checked)} data-testid="eip-only-managed" />
        {eips.isError && <FailureNotice compact error={eips.error} what={t("eip.listWhat")} testId="eip-list-error" onRetry={() => void eips.refetch()} />}
        {eips.data?.length === 0 && (
          <Text size="sm" c="dimmed" data-testid="eip-empty">
            {t("eip.none")}
          </Text>
        )}
        {(eips.data?.length ?? 0) > 0 && (
          <Table data-testid="eip-table">
            <Table.Thead>
              <Table.Tr>
                {[t("common:fields.ip"), t("common:fields.region"), t("common:fields.status"), t("fields.managed"), t("common:fields.action")].map((head) => (
                  <Table.Th key={head}>{head}</Table.Th>
                ))}
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {eips.data!.map((eip) => (
                <EipRow key={eip.id} eip={eip} onRetire={() => void retire(eip)} />
              ))}
            </Table.Tbody>
          </Table>
        )}
        {failed !== null && <FailureNotice compact error={failed} what={t("eip.retireWhat")} testId="eip-retire-error" />}
        <AllocateEip onAllocated={allocated} />
      </Stack>
      {confirm.dialog}
    </Modal>
  );
}
