import { Button, Group, Stack } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import type { TFunction } from "i18next";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { query } from "../../api/client";
import { connect } from "../../api/realtime";
import { CreateVmDialog, MACHINE_LIST } from "../../cloud/CreateVmDialog";
import { CreateVmOtherDialog } from "../../cloud/CreateVmOtherDialog";
import type { Machine } from "../../vm/rules";
import { OpenMachineButton, VmDetailSheet } from "../../vm/VmDetailSheet";
import { EXIT_IP_COLUMNS } from "../../views/columns";
import { ListPage, type ListSpec } from "../../views/ResourceView";
import { removal } from "../../views/removal";
import { Ask, type Question } from "./Ask";

/** A machine's progress pushed by the cloud refreshes the machine list. */
function useMachineProgress() {
  const queryClient = useQueryClient();
  useEffect(() => {
    let live = true;
    let off = () => {};
    const onProgress = () => void queryClient.invalidateQueries({ queryKey: MACHINE_LIST });
    void connect().then((socket) => {
      if (!socket || !live) return;
      socket.on("vm:progress", onProgress);
      off = () => socket.off("vm:progress", onProgress);
    });
    return () => {
      live = false;
      off();
    };
  }, [queryClient]);
}

/** Before buying: the machine types a region offers, and the cloud's recommendation for a need. */
function sizingQuestions(t: TFunction): Question[] {
  return [
    {
      label: "instanceTypes",
      text: t("sizing.instanceTypes"),
      fields: [
        { key: "credentialId", label: t("sizing.credentialId"), required: true },
        { key: "region", label: t("sizing.region"), required: true },
      ],
      send: (client, v) => client.get(`/cloud-vms/instance-types${query({ credentialId: v.credentialId, region: v.region })}`),
    },
    {
      label: "recommend",
      text: t("sizing.recommend"),
      fields: [
        { key: "region", label: t("sizing.region") },
        { key: "accountCount", label: t("sizing.accountCount"), number: true, required: true, initial: "1" },
        { key: "budget", label: t("sizing.budget"), number: true },
      ],
      send: (client, v) => client.post("/vm-recommendation/recommend", v),
    },
  ];
}

function machineList(t: TFunction, open: (m: Machine) => void): ListSpec {
  return {
    label: "tabs.machines",
    path: "/cloud-vms",
    columns: ["name", "status", "publicIpAddress", "region", "provider", "createdAt"],
    detail: (row, close) => <OpenMachineButton row={row} onOpen={(m) => (close(), open(m))} />,
    actions: [
      { label: "proxyStatus", method: "GET", path: (id) => `/cloud-vms/${id}/proxy/status` },
      { label: "rotateIp", path: (id) => `/cloud-vms/${id}/proxy/rotate-eip` },
      { label: "redeploy", path: (id) => `/cloud-vms/${id}/redeploy` },
      { label: "diagnose", path: (id) => `/cloud-vms/${id}/diagnose` },
      { label: "proxyHeartbeat", method: "GET", path: (id) => `/cloud-vms/${id}/proxy/heartbeat` },
      { label: "proxyEvents", method: "GET", path: (id) => `/cloud-vms/${id}/proxy/events?limit=20` },
      { label: "preflightInit", path: (id) => `/cloud-vms/${id}/preflight-init` },
      {
        label: "initialize",
        path: (id) => `/cloud-vms/${id}/initialize`,
        confirm: () => ({ title: t("machineActions.initializeTitle"), message: t("machineActions.initializeMessage"), confirmLabel: t("machineActions.initializeOk") }),
      },
      {
        label: "upgradeShadowsocks",
        path: (id) => `/cloud-vms/${id}/proxy/upgrade-shadowsocks`,
        confirm: () => ({ title: t("machineActions.upgradeTitle"), message: t("machineActions.upgradeMessage"), confirmLabel: t("machineActions.upgradeOk") }),
      },
    ],
    listActions: [{ label: "sync", path: "/cloud-vms/sync" }],
  };
}

export default function CloudPage() {
  const { t } = useTranslation("cloud");
  const [creating, setCreating] = useState(false);
  const [creatingOther, setCreatingOther] = useState(false);
  const [machine, setMachine] = useState<Machine | null>(null);
  useMachineProgress();
  const sizing = (
    <Stack gap="md">
      {sizingQuestions(t).map((q) => (
        <Ask key={q.label} question={q} ns="cloud" />
      ))}
    </Stack>
  );
  return (
    <ListPage
      ns="cloud"
      title="page.title"
      lists={[
        machineList(t, setMachine),
        { label: "tabs.exitIps", path: "/exit-ips", columns: EXIT_IP_COLUMNS },
        {
          label: "tabs.credentials",
          path: "/cloud-credentials",
          columns: ["name", "provider", "status", "createdAt"],
          actions: [{ label: "verifyCredential", path: (id) => `/cloud-credentials/${id}/verify` }, removal(t, (id) => `/cloud-credentials/${id}`)],
        },
        {
          label: "tabs.accounts",
          path: "/cloud-accounts",
          columns: ["name", "provider", "status", "balance", "createdAt"],
          actions: [
            { label: "check", path: (id) => `/cloud-accounts/${id}/check` },
            { label: "diagnose", path: (id) => `/cloud-accounts/${id}/diagnose` },
          ],
          listActions: [{ label: "checkAll", path: "/cloud-accounts/check-all" }],
        },
        { label: "tabs.sizing", path: "cloud-sizing", panel: sizing },
      ]}
    >
      <Group>
        <Button onClick={() => setCreating(true)} data-testid="vm-create-open">
          {t("create.open")}
        </Button>
        <Button variant="light" onClick={() => setCreatingOther(true)} data-testid="vm-create-other">
          {t("create.other")}
        </Button>
      </Group>
      <CreateVmDialog opened={creating} onClose={() => setCreating(false)} />
      <CreateVmOtherDialog opened={creatingOther} onClose={() => setCreatingOther(false)} />
      <VmDetailSheet machine={machine} onClose={() => setMachine(null)} />
    </ListPage>
  );
}
