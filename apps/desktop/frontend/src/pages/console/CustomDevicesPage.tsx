import { Alert, Button, Group } from "@mantine/core";
import { useTranslation } from "react-i18next";
import { Link, useLocation } from "react-router-dom";
import { holdsAny, useAuth } from "../../auth/useAuth";
import { DEVICE_PROTOCOLS } from "../../devices/customDevices";
import { ListPage } from "../../views/ResourceView";

export default function CustomDevicesPage() {
  const { t } = useTranslation("devices");
  const state = useLocation().state as { created?: string; saved?: string } | null;
  const created = state?.created;
  const saved = state?.saved;
  const canCreate = holdsAny(useAuth(), ["shared:profile:create"]);
  const protocol = {
    key: "protocol",
    words: (v: unknown) => (typeof v === "string" && (DEVICE_PROTOCOLS as readonly string[]).includes(v) ? t(`custom.protocols.${v}`) : null),
  };
  return (
    <ListPage
      ns="devices"
      title="custom.title"
      lists={[
        {
          label: "custom.tabs.devices",
          path: "/custom-devices",
          columns: ["name", protocol, "host", "port", "status", "createdAt"],
          detail: (row) =>
            typeof row.id === "string" && (
              <Group>
                <Button size="xs" variant="light" component={Link} to={`/devices/custom/${encodeURIComponent(row.id)}`} data-testid="device-edit">
                  {t("custom.edit")}
                </Button>
              </Group>
            ),
        },
      ]}
    >
      <Group gap="sm">
        {created && (
          <Alert color="green" py={4} data-testid="device-created">
            {t("custom.form.created", { name: created })}
          </Alert>
        )}
        {saved && (
          <Alert color="green" py={4} data-testid="device-saved">
            {t("custom.form.saved", { name: saved })}
          </Alert>
        )}
        {canCreate && (
          <Button component={Link} to="/devices/custom/add" data-testid="device-add">
            {t("custom.add")}
          </Button>
        )}
      </Group>
    </ListPage>
  );
}
