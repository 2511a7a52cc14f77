import { Stack, Text, Title } from "@mantine/core";
import { IconInbox } from "@tabler/icons-react";
import { useTranslation } from "react-i18next";
import type { Label } from "../app/nav";

/** A page whose content a later release fills: its title and an empty state. */
export function EmptyPage({ title, children }: { title: Label; children?: React.ReactNode }) {
  const { i18n } = useTranslation();
  const english = i18n.language === "en-US";
  return (
    <Stack gap="lg" data-testid="page">
      <Title order={2} data-testid="page-title">
        {english ? title.en : title.zh}
      </Title>
      <Stack align="center" gap="xs" className="empty-state" data-testid="empty-state">
        <IconInbox size={40} stroke={1.4} />
        <Text c="dimmed">{english ? "Nothing here yet" : "暂无内容"}</Text>
      </Stack>
      {children}
    </Stack>
  );
}
