// The cloud machine creation dialog (Rainyun, Alibaba Cloud, Tencent Cloud): credential and
// region, machine type and public network, price and purchase, then the operation's
// progress. A purchase goes out at most once per request id (see Purchaser).
import { Alert, Button, Group, Modal, NumberInput, Progress, Select, Stack, Stepper, Switch, Table, Text } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import i18next from "i18next";
import { api } from "../api/client";
import { statusWords } from "../i18n/cloudWords";
import { failureText } from "../wire/failure";
import { query } from "../api/query";
import { announceTask } from "../api/tasks";
import { useAuth } from "../auth/useAuth";
import { getItem, removeItem, setItem } from "../storage";
import { rowsOf } from "../views/rows";
import {
  CreationSteps,
  CredentialSelect,
  DialogError,
  InstanceTypeSelect,
  messageOf,
  NameInput,
  NextButton,
  PeriodInput,
  QuoteTable,
  RegionSelect,
} from "./CreateVmParts";
import { instanceTypeLabel, regionLabel, type InstanceType, type Region } from "./machineSelection";
import {
  applyCapabilities,
  defaultRequest,
  exitIpText,
  IP_FLAGS,
  ipFlagLabel,
  networkProblem,
  newRequestId,
  offeredCredentials,
  pendingKey,
  PHASES,
  pollOperation,
  progressView,
  PROVIDERS,
  Purchaser,
  requestBody,
  requestForCredential,
  type Capabilities,
  type CreateRequest,
  type Credential,
  type Operation,
  type PendingSubmission,
} from "./vmCreate";

interface Quote {
  quoteId: string;
  [key: string]: unknown;
}

const localStore = {
  get: (k: string) => getItem("local", k),
  set: (k: string, v: string) => void setItem("local", k, v),
  remove: (k: string) => removeItem("local", k),
};

export const MACHINE_LIST = ["resource", "/cloud-vms"];

export function CreateVmDialog({ opened, onClose }: { opened: boolean; onClose: () => void }) {
  const { t } = useTranslation("cloud");
  const auth = useAuth();
  const queryClient = useQueryClient();
  const purchaser = useMemo(
    () =>
      new Purchaser(localStore, pendingKey(auth.userKey ?? "", auth.orgId ?? ""), (s: PendingSubmission) =>
        api.post("/cloud-vm-create/operations", s),
      ),
    [auth.userKey, auth.orgId],
  );

  const [credentials, setCredentials] = useState<Credential[]>([]);
  const [recent, setRecent] = useState<Operation[]>([]);
  const [regions, setRegions] = useState<Region[]>([]);
  const [types, setTypes] = useState<InstanceType[]>([]);
  const [networks, setNetworks] = useState<Record<string, unknown>[]>([]);
  const [req, setReq] = useState<CreateRequest>(defaultRequest);
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const [step, setStep] = useState(0);
  const [quote, setQuote] = useState<Quote | null>(null);
  const [requestId, setRequestId] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [pending, setPending] = useState<PendingSubmission | null>(null);
  const [operation, setOperation] = useState<Operation | null>(null);
  const capsSeq = useRef(0);
  const quoteSeq = useRef(0);

  const reset = useCallback(() => {
    setReq(defaultRequest());
    setCaps(null);
    setStep(0);
    setQuote(null);
    setRequestId(null);
    setName("");
    setError(null);
    setOperation(null);
  }, []);

  // Each opening: the credentials, the recent operations and a submission left pending.
  useEffect(() => {
    if (!opened) return;
    setPending(purchaser.pending());
    api.get("/cloud-credentials").then(
      (reply) => setCredentials(offeredCredentials((rowsOf(reply) ?? []) as Credential[])),
      (e) => setError(messageOf(e)),
    );
    api.get("/cloud-vm-create/operations").then(
      (reply) => setRecent(((rowsOf(reply) ?? []) as Operation[]).slice(0, 4)),
      () => setRecent([]),
    );
  }, [opened, purchaser]);

  // Any change of what would be sent discards the quote (and the request id unless a purchase is on its way).
  const change = (next: CreateRequest) => {
    setReq(next);
    quoteSeq.current++;
    setQuote(null);
    if (!purchaser.busy) setRequestId(null);
  };

  // The options of a credential, region and zone.
  useEffect(() => {
    if (!req.credentialId) return;
    let live = true;
    api.get(`/cloud-vms/options${query({ credentialId: req.credentialId, region: req.region, zone: req.zone })}`).then(
      (reply) => {
        if (!live) return;
        const r = (reply ?? {}) as { regions?: Region[]; instanceTypes?: InstanceType[] };
        if (!req.region) setRegions(r.regions ?? []);
        setTypes(r.instanceTypes ?? []);
      },
      (e) => live && setError(messageOf(e)),
    );
    return () => {
      live = false;
    };
  }, [req.credentialId, req.region, req.zone]);

  // Existing networks of the region (not for Rainyun).
  useEffect(() => {
    if (!req.credentialId || !req.region || req.provider === "rainyun") return setNetworks([]);
    let live = true;
    api.get(`/cloud-vm-create/networks${query({ credentialId: req.credentialId, region: req.region })}`).then(
      (reply) => live && setNetworks(rowsOf(reply) ?? []),
      () => live && setNetworks([]),
    );
    return () => {
      live = false;
    };
  }, [req.credentialId, req.region, req.provider]);

  // Capabilities of the machine type; a load overtaken by a newer selection is dropped.
  useEffect(() => {
    if (!req.credentialId || !req.region || !req.instanceType) return;
    const seq = ++capsSeq.current;
    setCaps(null);
    api
      .get<Capabilities>(`/cloud-vm-create/capabilities${query({ credentialId: req.credentialId, region: req.region, instanceType: req.instanceType })}`)
      .then(
        (reply) => {
          if (seq !== capsSeq.current) return;
          const c = reply ?? {};
          setCaps(c);
          setReq((r) => applyCapabilities(r, c));
        },
        (e) => seq === capsSeq.current && setError(messageOf(e)),
      );
  }, [req.credentialId, req.region, req.instanceType]);

  const problem = networkProblem(req, caps);

  const askQuote = async () => {
    if (problem || purchaser.busy) return;
    const seq = ++quoteSeq.current;
    setError(null);
    try {
      const reply = await api.post<Quote>("/cloud-vm-create/quote", requestBody(req));
      if (seq !== quoteSeq.current) return;
      setQuote(reply);
      setRequestId(newRequestId());
      setStep(2);
    } catch (e) {
      if (seq === quoteSeq.current) setError(messageOf(e));
    }
  };

  const finish = async (submission: PendingSubmission | null) => {
    setBusy(true);
    setError(null);
    const outcome = await purchaser.submit(submission);
    setBusy(false);
    setPending(purchaser.pending());
    if (outcome.ok) {
      void queryClient.invalidateQueries({ queryKey: MACHINE_LIST });
      const reply = outcome.reply as Operation;
      if (reply.state !== undefined) {
        announceTask(reply as never);
        reset();
        onClose();
      } else {
        setOperation(reply);
      }
      return;
    }
    setError(messageOf(outcome.error));
    if (outcome.cleared) {
      setQuote(null);
      setRequestId(null);
    }
  };

  const purchase = () => void finish(quote && requestId ? { quoteId: quote.quoteId, requestId, name } : null);

  // Each opening starts over; a purchase on its way stays stored and is offered again.
  const close = () => {
    reset();
    onClose();
  };

  const credentialOptions = credentials.map((c) => ({
    value: c.id,
    label: `${PROVIDERS.find((p) => p.value === c.provider)?.label ?? c.provider} · ${c.name ?? c.id}`,
  }));
  const regionOptions = regions.map((r) => ({ value: r.code, label: regionLabel(r) }));
  const typeOptions = types.map((x) => ({ value: x.code, label: instanceTypeLabel(x) }));
  const offeredFlags = IP_FLAGS.filter((f) => (caps?.ipTypes ?? []).includes(f.value));

  return (
    <Modal opened={opened} onClose={close} title={t("create.title")} size="lg" data-testid="create-vm">
      {operation ? (
        <ProgressPanel operation={operation} setOperation={setOperation} />
      ) : (
        <Stack>
          {pending && (
            <Alert color="yellow" title={t("background.pendingTitle")} data-testid="vm-pending">
              <Stack gap="xs">
                <Text size="sm">{pending.name}</Text>
                <Text size="sm">{t("background.pendingHint")}</Text>
                <Group>
                  <Button size="xs" loading={busy} onClick={() => void finish(null)} data-testid="vm-pending-continue">
                    {t("background.pendingContinue")}
                  </Button>
                </Group>
              </Stack>
            </Alert>
          )}
          <DialogError error={error} testId="vm-error" />
          <CreationSteps step={step} setStep={setStep}>
            <Stepper.Step label={t("create.stepLocation")}>
              <Stack>
                <CredentialSelect
                  data={credentialOptions}
                  value={req.credentialId}
                  onChange={(id) => {
                    const c = credentials.find((x) => x.id === id);
                    if (c) {
                      setRegions([]);
                      setTypes([]);
                      setCaps(null);
                      change(requestForCredential(c));
                    }
                  }}
                  testId="vm-credential"
                />
                <RegionSelect
                  data={regionOptions}
                  value={req.region}
                  onChange={(code) => change({ ...req, region: code ?? "", zone: "", instanceType: "" })}
                  testId="vm-region"
                />
                {recent.length > 0 && (
                  <Stack gap={4}>
                    <Text size="sm" fw={600}>
                      {t("create.recent")}
                    </Text>
                    {recent.map((op) => (
                      <Button key={op.id} variant="subtle" size="xs" justify="flex-start" onClick={() => setOperation(op)} data-testid="vm-recent">
                        {[String(op.name ?? op.id), statusWords(op.status, "cloud")].filter(Boolean).join(" · ")}
                      </Button>
                    ))}
                  </Stack>
                )}
                <NextButton disabled={!req.credentialId || !req.region} onClick={() => setStep(1)} testId="vm-next" />
              </Stack>
            </Stepper.Step>
            <Stepper.Step label={t("create.stepSpec")}>
              <Stack>
                <InstanceTypeSelect
                  data={typeOptions}
                  value={req.instanceType}
                  onChange={(code) => change({ ...req, instanceType: code ?? "" })}
                  testId="vm-type"
                />
                <NumberInput
                  label={t("create.disk")}
                  value={req.systemDiskGiB}
                  min={caps?.systemDiskMin ?? 1}
                  onChange={(v) => change({ ...req, systemDiskGiB: Number(v) || 0 })}
                />
                {req.billingType === "prepaid" && (
                  <Group grow>
                    <PeriodInput value={req.periodMonths} onChange={(periodMonths) => change({ ...req, periodMonths })} />
                    <Switch mt="lg" label={t("create.autoRenew")} checked={req.autoRenew} onChange={(e) => change({ ...req, autoRenew: e.currentTarget.checked })} />
                  </Group>
                )}
                {req.provider === "rainyun" ? (
                  <Group grow>
                    <Select
                      label={t("create.lineType")}
                      data={offeredFlags.map((f) => ({ value: f.value || "__plain", label: f.label }))}
                      value={req.ipFlags || (offeredFlags.some((f) => f.value === "") ? "__plain" : null)}
                      onChange={(v) => change({ ...req, ipFlags: v === "__plain" || v === null ? "" : v })}
                      data-testid="vm-line"
                    />
                    <NumberInput
                      label={t("create.ipCount")}
                      value={req.ipCount}
                      onChange={(v) => change({ ...req, ipCount: typeof v === "number" ? v : Number(v) })}
                      data-testid="vm-ip-count"
                    />
                  </Group>
                ) : (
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
                )}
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
                  <Button disabled={!req.instanceType || problem !== null || busy} onClick={() => void askQuote()} data-testid="vm-quote">
                    {t("create.quote")}
                  </Button>
                </Group>
              </Stack>
            </Stepper.Step>
            <Stepper.Step label={t("create.stepCost")}>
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
                <NameInput value={name} onChange={setName} testId="vm-name" />
                <Group justify="flex-end">
                  {!quote && (
                    <Button variant="light" disabled={problem !== null || !req.instanceType} onClick={() => void askQuote()} data-testid="vm-requote">
                      {t("create.quote")}
                    </Button>
                  )}
                  <Button disabled={!quote || !requestId} loading={busy} onClick={purchase} data-testid="vm-purchase">
                    {t("create.purchase")}
                  </Button>
                </Group>
              </Stack>
            </Stepper.Step>
          </CreationSteps>
        </Stack>
      )}
    </Modal>
  );
}

function ProgressPanel({ operation, setOperation }: { operation: Operation; setOperation: (op: Operation) => void }) {
  const { t } = useTranslation("cloud");
  const queryClient = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const id = operation.id;

  useEffect(() => {
    const path = `/cloud-vm-create/operations/${encodeURIComponent(id)}`;
    return pollOperation(
      () => api.get<Operation>(path),
      (op) => {
        setError(null);
        setOperation(op);
        if (op.status === "ready") void queryClient.invalidateQueries({ queryKey: MACHINE_LIST });
      },
      (e) => setError(messageOf(e)),
    );
  }, [id, round, queryClient, setOperation]);

  const view = progressView(operation.status);
  // The operation's own error is the cloud's account of it: shown when it is written for
  // the person, else the dialog's sentence with what to do (the text goes to the log).
  const operationError = useMemo(
    () => (operation.error ? failureText(operation.error, i18next.t, i18next.t("cloud:create.operationFailed")) : null),
    [operation.error],
  );
  const retry = async () => {
    try {
      await api.post(`/cloud-vm-create/operations/${encodeURIComponent(id)}/retry`);
      setRound((r) => r + 1);
    } catch (e) {
      setError(messageOf(e));
    }
  };

  return (
    <Stack data-testid="vm-progress">
      <Text fw={700} data-testid="vm-progress-title">
        {view.title}
      </Text>
      <Progress value={view.bar} color={view.warning ? "orange" : "blue"} data-testid="vm-progress-bar" data-value={view.bar} />
      <Group gap="xs">
        {PHASES.map((p, i) => (
          <Text key={p} size="sm" fw={i === view.phase ? 700 : 400} c={i <= view.phase ? undefined : "dimmed"}>
            {p}
          </Text>
        ))}
      </Group>
      <Table>
        <Table.Tbody>
          <Table.Tr>
            <Table.Th>{t("create.taskId")}</Table.Th>
            <Table.Td data-cloud="1">{operation.id}</Table.Td>
          </Table.Tr>
          <Table.Tr>
            <Table.Th>{t("create.instance")}</Table.Th>
            <Table.Td data-cloud={operation.instanceId ? "1" : undefined}>{operation.instanceId || t("create.instancePending")}</Table.Td>
          </Table.Tr>
          <Table.Tr>
            <Table.Th>IP</Table.Th>
            <Table.Td data-cloud={operation.publicIpAddress ? "1" : undefined}>{operation.publicIpAddress || t("create.ipPending")}</Table.Td>
          </Table.Tr>
          {(operation.ipStates ?? []).map((s) => (
            <Table.Tr key={s.ip}>
              <Table.Th>{s.ip}</Table.Th>
              <Table.Td>{exitIpText(s.status)}</Table.Td>
            </Table.Tr>
          ))}
        </Table.Tbody>
      </Table>
      {(operation.error || error) && (
        <Alert color="red" data-testid="vm-progress-error">
          {operationError || error}
        </Alert>
      )}
      <Text size="sm" c="dimmed">
        {t("create.keepsRunning")}
      </Text>
      <Group>
        <Button variant="light" onClick={() => setRound((r) => r + 1)}>
          {t("create.refresh")}
        </Button>
        {view.retry && (
          <Button color="orange" onClick={() => void retry()} data-testid="vm-retry">
            {t("create.retry")}
          </Button>
        )}
      </Group>
    </Stack>
  );
}
