import { Button, Group } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { connect } from "../../api/realtime";
import { CreateVmDialog, MACHINE_LIST } from "../../cloud/CreateVmDialog";
import { CreateVmOtherDialog } from "../../cloud/CreateVmOtherDialog";
import type { Machine } from "../../vm/rules";
import { OpenMachineButton, VmDetailSheet } from "../../vm/VmDetailSheet";
import { EXIT_IP_COLUMNS } from "../../views/columns";
import { ListPage } from "../../views/ResourceView";
import { removal } from "../../views/removal";

export default function CloudPage() {
  const { t } = useTranslation("cloud");
  const [creating, setCreating] = useState(false);
  const [creatingOther, setCreatingOther] = useState(false);
  const [machine, setMachine] = useState<Machine | null>(null);
  const queryClient = useQueryClient();

  // A machine's progress pushed by the cloud refreshes the machine list.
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
  return (
    <ListPage
      ns="cloud"
      title="page.title"
      lists={[
        {
          label: "tabs.machines",
          path: "/cloud-vms",
          columns: ["name", "status", "publicIpAddress", "region", "provider", "createdAt"],
          detail: (row, close) => <OpenMachineButton row={row} onOpen={(m) => (close(), setMachine(m))} />,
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
        },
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
