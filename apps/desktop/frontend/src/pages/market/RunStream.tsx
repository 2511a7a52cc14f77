// An installed extension run with its progress as it happens: the cloud starts the run and
// streams its events (server-sent events) until it ends; each is shown as a line, the last
// one's outcome as the run's. The request carries the main client's headers.
import { Alert, Code, Loader, Stack, Text } from "@mantine/core";
import { fetchEventSource } from "@microsoft/fetch-event-source";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { API_BASE } from "../../config";
import { accessTokenForCall } from "../../auth/session";
import { organisationId } from "../../auth/tokens";
import { apiErrorFrom } from "../../wire/errors";
import { FailureNotice } from "../../components/FailureNotice";

export interface RunEvent {
  type?: string;
  message?: string;
  status?: string;
  summary?: string;
  error?: string;
  runId?: string;
}

/** A line for one event: its message, else its outcome, else its kind. */
export function eventLine(event: RunEvent): string {
  return event.message ?? event.summary ?? event.error ?? event.status ?? event.type ?? "";
}

/** The stream answered with something other than events: its status as an API error. */
class NotAStream extends Error {}

async function streamRun(installId: string, onEvent: (e: RunEvent) => void, signal: AbortSignal): Promise<void> {
  const token = await accessTokenForCall();
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const org = organisationId();
  if (org) headers["X-Enterprise-Id"] = org;
  await fetchEventSource(`${API_BASE}/market/installs/${encodeURIComponent(installId)}/run-stream`, {
    method: "POST",
    headers,
    body: "{}",
    credentials: "include",
    signal,
    openWhenHidden: true,
    async onopen(response) {
      if (response.ok && (response.headers.get("content-type") ?? "").startsWith("text/event-stream")) return;
      let body: unknown = null;
      try {
        body = await response.json();
      } catch {
        // the status says enough
      }
      throw apiErrorFrom(response.status, response.statusText, body);
    },
    onmessage(message) {
      if (!message.data) return;
      try {
        onEvent(JSON.parse(message.data) as RunEvent);
      } catch {
        onEvent({ message: message.data });
      }
    },
    onerror(error) {
      // A run is started once: no second attempt.
      throw error instanceof Error ? error : new NotAStream(String(error));
    },
  });
}

/** A run's last status that says it did what it was for. */
const SUCCEEDED = new Set(["succeeded", "success", "completed", "done"]);

export function RunStream({ installId }: { installId: string }) {
  const { t } = useTranslation("market");
  const [events, setEvents] = useState<RunEvent[]>([]);
  const [state, setState] = useState<"running" | "ended" | { failed: unknown }>("running");
  useEffect(() => {
    const stop = new AbortController();
    setEvents([]);
    setState("running");
    streamRun(installId, (e) => setEvents((all) => [...all, e]), stop.signal).then(
      () => !stop.signal.aborted && setState("ended"),
      (error: unknown) => !stop.signal.aborted && setState({ failed: error }),
    );
    return () => stop.abort();
  }, [installId]);
  const last = [...events].reverse().find((e) => e.status);
  const succeeded = SUCCEEDED.has(last?.status ?? "");
  return (
    <Stack gap="xs" data-testid="run-stream">
      <Text fw={600}>{t("runStream.title")}</Text>
      <Code block data-testid="run-stream-lines">
        {events.map(eventLine).filter(Boolean).join("\n")}
      </Code>
      {state === "running" && <Loader size="xs" />}
      {state === "ended" && (
        <Alert color={last?.status === "failed" ? "red" : "green"} data-testid="run-stream-end" data-status={last?.status ?? ""}>
          {last?.status === "failed" ? t("runStream.failed") : succeeded ? t("runOutcome.succeeded") : t("runStream.ended")}
        </Alert>
      )}
      {typeof state === "object" && <FailureNotice compact error={state.failed} what={t("runStream.title")} testId="run-stream-error" />}
    </Stack>
  );
}
