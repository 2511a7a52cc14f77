// A failure as the person reads it: what happened and what to do, a retry where one makes
// sense, and the technical detail only behind "详情".
import { Alert, Button, Group, Stack, Text } from "@mantine/core";
import { useEffect, useMemo } from "react";
import { useTranslation } from "react-i18next";
import { failureWords, logFailure } from "../wire/failure";
import { FailureDetails } from "./FailureDetails";

export function FailureNotice(props: { error: unknown; what?: string; onRetry?: () => void; testId?: string; compact?: boolean }) {
  const { t } = useTranslation("errors");
  const words = useMemo(() => failureWords(props.error, t, props.what), [props.error, props.what, t]);
  useEffect(() => logFailure(words, props.what), [words, props.what]);
  return (
    <Alert color="red" data-testid={props.testId ?? "failure"} data-kind={words.kind} p={props.compact ? "xs" : undefined}>
      <Stack gap={6}>
        <Text size="sm" fw={600} data-testid="failure-message">
          {words.message}
        </Text>
        {words.reason && (
          <Text size="sm" data-testid="failure-reason">
            {words.reason}
          </Text>
        )}
        <Text size="sm" data-testid="failure-next">
          {words.next}
        </Text>
        {props.onRetry && (
          <Group gap="xs">
            <Button size="xs" variant="light" color="red" onClick={props.onRetry} data-testid="failure-retry">
              {t("failure.retry")}
            </Button>
          </Group>
        )}
        <FailureDetails detail={words.detail} testId="failure" />
      </Stack>
    </Alert>
  );
}
