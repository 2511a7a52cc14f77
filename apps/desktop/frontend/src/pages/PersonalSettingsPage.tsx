import { Card, SegmentedControl, Stack, Text, Title } from "@mantine/core";
import { useTranslation } from "react-i18next";
import { chooseLanguage, type Language } from "../i18n";

export default function PersonalSettingsPage() {
  const { i18n } = useTranslation();
  const english = i18n.language === "en-US";
  return (
    <Stack gap="lg" data-testid="page">
      <Title order={2} data-testid="page-title">
        {english ? "My Profile" : "个人中心"}
      </Title>
      <Card withBorder>
        <Stack gap="xs">
          <Text fw={600}>{english ? "Language" : "语言"}</Text>
          <SegmentedControl
            data-testid="language-switch"
            value={english ? "en-US" : "zh-CN"}
            onChange={(value) => void chooseLanguage(value as Language)}
            data={[
              { value: "zh-CN", label: "简体中文" },
              { value: "en-US", label: "English" },
            ]}
          />
        </Stack>
      </Card>
    </Stack>
  );
}
