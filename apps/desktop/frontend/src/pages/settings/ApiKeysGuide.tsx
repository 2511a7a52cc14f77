// The API-key page's guide: how a script calls the organisation's cloud API with a key.
// The cloud offers the app no list of keys, so the page reads none; the guide's open or
// closed state is kept on this device.
import { Button, Code, Collapse, Stack, Text } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { API_BASE } from "../../config";
import { getItem, setItem } from "../../storage";

const EXPANDED = "api-keys-endpoints-expanded";

export function ApiKeysGuide() {
  const { t } = useTranslation("settings");
  const [open, setOpen] = useState(getItem("local", EXPANDED) === "true");
  const toggle = () => {
    setItem("local", EXPANDED, open ? "false" : "true");
    setOpen(!open);
  };
  return (
    <Stack gap="sm" data-testid="api-keys-guide">
      <Text>{t("apiKeysGuide.intro")}</Text>
      <Button variant="light" size="xs" w="fit-content" onClick={toggle} data-testid="api-keys-guide-toggle" aria-expanded={open}>
        {open ? t("apiKeysGuide.hide") : t("apiKeysGuide.show")}
      </Button>
      <Collapse expanded={open}>
        <Stack gap={6} data-testid="api-keys-guide-body">
          <Text size="sm">{t("apiKeysGuide.base")}</Text>
          <Code block>{API_BASE}</Code>
          <Text size="sm">{t("apiKeysGuide.header")}</Text>
          <Code block>{"Authorization: Bearer <API key>"}</Code>
        </Stack>
      </Collapse>
    </Stack>
  );
}
