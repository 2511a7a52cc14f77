import { Button, Group } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { CreateVmDialog } from "../../cloud/CreateVmDialog";
import { machineFrom, type Machine } from "../../vm/rules";
import { VmDetailSheet } from "../../vm/VmDetailSheet";
import { ListPage } from "../views/ResourceView";

export default function CloudPage() {
  const { t } = useTranslation("cloud");
  const [creating, setCreating] = useState(false);
  const [machine, setMachine] = useState<Machine | null>(null);
  return (
    <ListPage
      ns="cloud"
      title="page.title"
      lists={[
        { label: "tabs.machines", path: "/cloud-vms", columns: ["name", "status", "publicIpAddress", "region", "provider"], onOpen: (row) => setMachine(machineFrom(row)) },
        { label: "tabs.exitIps", path: "/exit-ips" },
        { label: "tabs.credentials", path: "/cloud-credentials", columns: ["name", "provider", "status"] },
        { label: "tabs.accounts", path: "/cloud-accounts" },
      ]}
    >
      <Group>
          <Button onClick={() => setCreating(true)} data-testid="vm-create-open">
            {t("create.open")}
          </Button>
      </Group>
      <CreateVmDialog opened={creating} onClose={() => setCreating(false)} />
      <VmDetailSheet machine={machine} onClose={() => setMachine(null)} />
    </ListPage>
  );
}
