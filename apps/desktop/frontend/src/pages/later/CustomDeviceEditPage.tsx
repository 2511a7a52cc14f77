import { Stack, Text, Title } from "@mantine/core";
import { useTranslation } from "react-i18next";
import { useParams } from "react-router-dom";
import { ListPage } from "../views/ResourceView";

export default function CustomDeviceEditPage() {
  const { id } = useParams();
  const { t } = useTranslation("devices");
  if (!id) {
    return (
      <Stack gap="lg" data-testid="page">
        <Title order={2} data-testid="page-title">
          {t("custom.addTitle")}
        </Title>
        <Text c="dimmed">{t("custom.addHint")}</Text>
      </Stack>
    );
  }
  return <ListPage ns="devices" title="custom.editTitle" lists={[{ label: "custom.editTitle", path: `/custom-devices/${encodeURIComponent(id)}` }]} />;
}
