// The technical account of a failure behind a "详情" toggle: under FailureNotice's words,
// or under a page's own sentence for a failure it words itself.
import { Button, Code, Stack } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";

export function FailureDetails(props: { detail: string; testId: string }) {
  const { t } = useTranslation("errors");
  const [open, setOpen] = useState(false);
  return (
    <Stack gap={4} align="flex-start">
      <Button size="compact-xs" variant="subtle" color="gray" onClick={() => setOpen((o) => !o)} data-testid={`${props.testId}-details-toggle`}>
        {open ? t("failure.hideDetails") : t("failure.details")}
      </Button>
      {open && (
        <Code block w="100%" data-testid={`${props.testId}-detail`} data-cloud="1">
          {props.detail}
        </Code>
      )}
    </Stack>
  );
}
