// A machine's detail sheet over the cloud pages: what the machine is, and its terminal
// and files tabs, which can be shown full screen (Esc leaves full screen).
import { ActionIcon, Badge, Button, Drawer, Group, Tabs, Text } from "@mantine/core";
import { IconMaximize, IconMinimize, IconTerminal2 } from "@tabler/icons-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { statusWords } from "../i18n/cloudWords";
import { machineFrom, type Machine } from "./rules";
import { VmFiles } from "./VmFiles";
import { VmTerminal } from "./VmTerminal";
import "./vm.css";

/** The button in a machine row's detail that opens its terminal and files. */
export function OpenMachineButton({ row, onOpen }: { row: Record<string, unknown>; onOpen: (machine: Machine) => void }) {
  const { t } = useTranslation("cloud");
  return (
    <Button variant="light" leftSection={<IconTerminal2 size={16} />} onClick={() => onOpen(machineFrom(row))} data-testid="vm-open-sheet">
      {t("vmDetail.open")}
    </Button>
  );
}

export function VmDetailSheet({ machine, onClose }: { machine: Machine | null; onClose: () => void }) {
  const { t } = useTranslation("cloud");
  const [tab, setTab] = useState<string | null>("terminal");
  const [filesSeen, setFilesSeen] = useState(false);
  const [full, setFull] = useState(false);

  useEffect(() => {
    setTab("terminal");
    setFilesSeen(false);
    setFull(false);
  }, [machine?.id]);

  useEffect(() => {
    if (!full) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.stopPropagation();
        setFull(false);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [full]);

  const choose = (value: string | null) => {
    setTab(value);
    if (value === "files") setFilesSeen(true);
  };

  return (
    <Drawer
      opened={machine !== null}
      onClose={onClose}
      position="right"
      size={full ? "100%" : "xl"}
      closeOnEscape={!full}
      closeButtonProps={{ "aria-label": "close", "data-testid": "vm-sheet-close" } as Record<string, string>}
      title={<SheetTitle machine={machine} />}
      data-testid="vm-sheet"
    >
      {machine && (
        <div className="vm-sheet-body" data-testid="vm-sheet-body" data-full={full ? "1" : "0"}>
          <Text size="sm" c="dimmed" mb="sm" data-testid="vm-sheet-facts">
            {[machine.provider, machine.region, machine.publicIp].filter((part) => part !== "").join(" · ")}
          </Text>
          <Tabs value={tab} onChange={choose}>
            <Group justify="space-between" wrap="nowrap">
              <Tabs.List>
                <Tabs.Tab value="terminal" data-testid="vm-tab-terminal">
                  {t("vmDetail.terminal")}
                </Tabs.Tab>
                <Tabs.Tab value="files" data-testid="vm-tab-files">
                  {t("vmDetail.files")}
                </Tabs.Tab>
              </Tabs.List>
              <ActionIcon variant="subtle" onClick={() => setFull((f) => !f)} aria-label="full screen" data-testid="vm-full-screen">
                {full ? <IconMinimize size={16} /> : <IconMaximize size={16} />}
              </ActionIcon>
            </Group>
            <Tabs.Panel value="terminal" pt="sm">
              <VmTerminal vmId={machine.id} />
            </Tabs.Panel>
            <Tabs.Panel value="files" pt="sm">
              {filesSeen && <VmFiles vmId={machine.id} />}
            </Tabs.Panel>
          </Tabs>
        </div>
      )}
    </Drawer>
  );
}

/** The sheet's title: the machine's name and its state. */
function SheetTitle({ machine }: { machine: Machine | null }) {
  return (
    <Group gap="sm">
      <Text fw={600} data-testid="vm-sheet-title">
        {machine?.name}
      </Text>
      {machine?.status && (
        <Badge variant="light" data-testid="vm-sheet-status" data-value={machine.status}>
          {statusWords(machine.status)}
        </Badge>
      )}
    </Group>
  );
}
