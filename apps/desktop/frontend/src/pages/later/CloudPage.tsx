import { Button, Group } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { CreateVmDialog } from "../../cloud/CreateVmDialog";
import { CreateVmOtherDialog } from "../../cloud/CreateVmOtherDialog";
import { ListPage } from "../views/ResourceView";

export default function CloudPage() {
  const { t } = useTranslation("cloud");
  const [creating, setCreating] = useState(false);
  const [creatingOther, setCreatingOther] = useState(false);
  return (
    <ListPage
      ns="cloud"
      title="page.title"
      lists={[
        {
          label: "tabs.machines",
          path: "/cloud-vms",
          columns: ["name", "status", "publicIpAddress", "region", "provider"],
          actions: [
            { label: "proxyStatus", method: "GET", path: (id) => `/cloud-vms/${id}/proxy/status` },
            { label: "rotateIp", path: (id) => `/cloud-vms/${id}/proxy/rotate-eip` },
            { label: "redeploy", path: (id) => `/cloud-vms/${id}/redeploy` },
            { label: "diagnose", path: (id) => `/cloud-vms/${id}/diagnose` },
          ],
        },
        { label: "tabs.exitIps", path: "/exit-ips" },
        { label: "tabs.credentials", path: "/cloud-credentials", columns: ["name", "provider", "status"] },
        {
          label: "tabs.accounts",
          path: "/cloud-accounts",
          actions: [{ label: "check", path: (id) => `/cloud-accounts/${id}/check` }],
          listActions: [{ label: "checkAll", path: "/cloud-accounts/check-all" }],
        },
      ]}
    >
      <Group>
        <Button onClick={() => setCreating(true)} data-testid="vm-create-open">
          {t("create.open")}
        </Button>
        <Button variant="light" onClick={() => setCreatingOther(true)} data-testid="vm-create-other">
          其他云平台
        </Button>
      </Group>
      <CreateVmDialog opened={creating} onClose={() => setCreating(false)} />
      <CreateVmOtherDialog opened={creatingOther} onClose={() => setCreatingOther(false)} />
    </ListPage>
  );
}
