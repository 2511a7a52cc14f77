// The cloud machine creation dialog's steps: credential and region (with the recent
// operations), machine type and public network, and price and purchase.
import { Button, Group, NumberInput, Select, Stack, Switch, Table, Text } from "@mantine/core";
import { useTranslation } from "react-i18next";
import { statusWords } from "../i18n/cloudWords";
import { CredentialSelect, InstanceTypeSelect, NameInput, NextButton, PeriodInput, QuoteTable, RegionSelect } from "./CreateVmParts";
import { instanceTypeLabel, regionLabel } from "./machineSelection";
import { IP_FLAGS, ipFlagLabel, PROVIDERS, requestForCredential, type CreateRequest } from "./vmCreate";
import { changeRequest, type CreateVm } from "./useCreateVm";

export function LocationStep({ s }: { s: CreateVm }) {
  const { t } = useTranslation("cloud");
  const { req, credentials, recent } = s;
  const change = (next: CreateRequest) => changeRequest(s, next);
  const credentialOptions = credentials.map((c) => ({
    value: c.id,
    label: `${PROVIDERS.find((p) => p.value === c.provider)?.label ?? c.provider} · ${c.name ?? c.id}`,
  }));
  return (
    <Stack>
      <CredentialSelect
        data={credentialOptions}
        value={req.credentialId}
        onChange={(id) => {
          const c = credentials.find((x) => x.id === id);
          if (c) {
            s.setRegions([]);
            s.setTypes([]);
            s.setCaps(null);
            change(requestForCredential(c));
          }
        }}
        testId="vm-credential"
      />
      <RegionSelect data={s.regions.map((r) => ({ value: r.code, label: regionLabel(r) }))} value={req.region} onChange={(code) => change({ ...req, region: code ?? "", zone: "", instanceType: "" })} testId="vm-region" />
      {recent.length > 0 && (
        <Stack gap={4}>
          <Text size="sm" fw={600}>
            {t("create.recent")}
          </Text>
          {recent.map((op) => (
            <Button key={op.id} variant="subtle" size="xs" justify="flex-start" onClick={() => s.setOperation(op)} data-testid="vm-recent">
              {[String(op.name ?? op.id), statusWords(op.status, "cloud")].filter(Boolean).join(" · ")}
            </Button>
          ))}
        </Stack>
      )}
      <NextButton disabled={!req.credentialId || !req.region} onClick={() => s.setStep(1)} testId="vm-next" />
    </Stack>
  );
}

export function SpecStep({ s, problem, onQuote }: { s: CreateVm; problem: string | null; onQuote: () => void }) {
  const { t } = useTranslation("cloud");
  const { req, caps, networks } = s;
  const change = (next: CreateRequest) => changeRequest(s, next);
  return (
    <Stack>
      <InstanceTypeSelect data={s.types.map((x) => ({ value: x.code, label: instanceTypeLabel(x) }))} value={req.instanceType} onChange={(code) => change({ ...req, instanceType: code ?? "" })} testId="vm-type" />
      <NumberInput label={t("create.disk")} value={req.systemDiskGiB} min={caps?.systemDiskMin ?? 1} onChange={(v) => change({ ...req, systemDiskGiB: Number(v) || 0 })} />
      {req.billingType === "prepaid" && (
        <Group grow>
          <PeriodInput value={req.periodMonths} onChange={(periodMonths) => change({ ...req, periodMonths })} />
          <Switch mt="lg" label={t("create.autoRenew")} checked={req.autoRenew} onChange={(e) => change({ ...req, autoRenew: e.currentTarget.checked })} />
        </Group>
      )}
      <NetworkFields s={s} />
      {networks.length > 0 && (
        <Select
          label={t("create.existingNetwork")}
          clearable
          data={networks.map((n, i) => ({ value: String(i), label: String(n.name ?? n.id ?? i) }))}
          onChange={(v) => change({ ...req, existingNetwork: v === null ? undefined : networks[Number(v)] })}
        />
      )}
      {req.provider === "rainyun" && req.instanceType && problem && (
        <Text c="orange" size="sm" data-testid="vm-network-problem">
          {problem}
        </Text>
      )}
      <Group justify="flex-end">
        <Button disabled={!req.instanceType || problem !== null || s.busy} onClick={onQuote} data-testid="vm-quote">
          {t("create.quote")}
        </Button>
      </Group>
    </Stack>
  );
}

/** The public network: Rainyun's line and IP count, the others' bandwidth billing and width. */
function NetworkFields({ s }: { s: CreateVm }) {
  const { t } = useTranslation("cloud");
  const { req } = s;
  const change = (next: CreateRequest) => changeRequest(s, next);
  const offeredFlags = IP_FLAGS.filter((f) => (s.caps?.ipTypes ?? []).includes(f.value));
  if (req.provider === "rainyun") {
    return (
      <Group grow>
        <Select
          label={t("create.lineType")}
          data={offeredFlags.map((f) => ({ value: f.value || "__plain", label: f.label }))}
          value={req.ipFlags || (offeredFlags.some((f) => f.value === "") ? "__plain" : null)}
          onChange={(v) => change({ ...req, ipFlags: v === "__plain" || v === null ? "" : v })}
          data-testid="vm-line"
        />
        <NumberInput label={t("create.ipCount")} value={req.ipCount} onChange={(v) => change({ ...req, ipCount: typeof v === "number" ? v : Number(v) })} data-testid="vm-ip-count" />
      </Group>
    );
  }
  return (
    <Group grow>
      <Select
        label={t("create.bandwidthBilling")}
        data={[
          { value: "traffic", label: t("create.byTraffic") },
          { value: "bandwidth", label: t("create.byBandwidth") },
        ]}
        value={req.bandwidthBilling}
        onChange={(v) => change({ ...req, bandwidthBilling: v === "traffic" ? "traffic" : "bandwidth" })}
      />
      <NumberInput label={t("create.bandwidth")} value={req.bandwidthMbps} min={1} onChange={(v) => change({ ...req, bandwidthMbps: Number(v) || 1 })} />
    </Group>
  );
}

export function CostStep({ s, problem, onQuote, onPurchase }: { s: CreateVm; problem: string | null; onQuote: () => void; onPurchase: () => void }) {
  const { t } = useTranslation("cloud");
  const { req, quote } = s;
  return (
    <Stack>
      {quote ? (
        <QuoteTable reply={quote} testId="vm-quote-view">
          <Table.Tr>
            <Table.Th>{t("create.lineType")}</Table.Th>
            <Table.Td>{req.provider === "rainyun" ? `${ipFlagLabel(req.ipFlags)} × ${req.ipCount}` : `${req.bandwidthMbps} Mbps`}</Table.Td>
          </Table.Tr>
        </QuoteTable>
      ) : (
        <Text c="dimmed" data-testid="vm-quote-needed">
          {t("create.quoteNeeded")}
        </Text>
      )}
      <NameInput value={s.name} onChange={s.setName} testId="vm-name" />
      <Group justify="flex-end">
        {!quote && (
          <Button variant="light" disabled={problem !== null || !req.instanceType} onClick={onQuote} data-testid="vm-requote">
            {t("create.quote")}
          </Button>
        )}
        <Button disabled={!quote || !s.requestId} loading={s.busy} onClick={onPurchase} data-testid="vm-purchase">
          {t("create.purchase")}
        </Button>
      </Group>
    </Stack>
  );
}
