// The "/ai" page: finds or starts the local agent gateway through the native core, then
// opens the workspace on it.
import { Alert, Button, Card, Center, Code, Collapse, Group, Stack, Text, Title } from "@mantine/core";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { currentTokens } from "../../auth/tokens";
import { API_BASE } from "../../config";
import { RuntimeGate, START_PHASES, coreBaseOf, failureHint, type GateView, type StartRetry } from "../../ai/runtime";
import { runtimeFailureText } from "../../ai/failureWords";
import { failureDetail } from "../../wire/failure";
import { PageFailure } from "../../wire/errors";
import { listenNative, rawInvoke } from "../../native/bridge";
import { Workspace } from "./Workspace";
import { forAccount, useAccountFilter } from "../../views/accountFilter";
import { ResourceList } from "../../views/ResourceView";
import "./ai.css";

/** What the page fixes when it mounts; the token is not updated while it stays. */
export interface PageContext {
  token: string | null;
  enterpriseId: string | null;
  coreBase: string;
  hostRole: "consumer";
}

/** The phases of the native start that the waiting view has words for ("gate.phases."); any other reads as "other". */
const PHASES = new Set(["idle", "checking", "downloading", "starting", "running"]);

/** How many of the start's phases (checking, downloading, starting) a gate state has reached. */
function phasesReached(state: string): number {
  if (state === "running" || state === "retrying") return START_PHASES.length;
  return (START_PHASES as readonly string[]).indexOf(state) + 1;
}

/**
 * How far the start has come: a dot per phase, lit up to the one the native side told
 * last. It changes only when a phase is told, never by itself: a spinner (or dots moving on
 * a timer) makes the window redraw for as long as the gateway starts, and drawn in
 * software (no GPU, as on many Linux desktops) that costs the start the processor it needs.
 */
function PhaseDots({ state }: { state: string }) {
  const lit = phasesReached(state);
  return (
    <Group gap={6} aria-hidden data-testid="ai-waiting-dots" data-lit={lit}>
      {START_PHASES.map((phase, i) => (
        <span key={phase} className={i < lit ? "ai-dot ai-dot-lit" : "ai-dot"} />
      ))}
    </Group>
  );
}

function WaitingView({ state, retry }: { state: string; retry?: StartRetry | null }) {
  const { t } = useTranslation("openclaw");
  return (
    <Center className="ai-gate" data-testid="ai-waiting" data-state={state}>
      <Stack align="center" gap="xs">
        <PhaseDots state={state} />
        <Title order={3}>{t("gate.preparing")}</Title>
        {state === "retrying" && retry ? (
          <>
            <Text c="dimmed" data-testid="ai-retrying">
              {t(retry.repairing ? "gate.retry.repairing" : "gate.retry.restarting", { attempt: retry.attempt, attempts: retry.attempts })}
            </Text>
            {retry.reason ? (
              <Text size="xs" c="dimmed" data-testid="ai-retry-reason">
                {t("gate.retry.lastExit", { reason: retry.reason })}
              </Text>
            ) : null}
          </>
        ) : (
          <Text c="dimmed" data-testid="ai-phase">{t(`gate.phases.${PHASES.has(state) ? state : "other"}`)}</Text>
        )}
      </Stack>
    </Center>
  );
}

function Hint({ error }: { error: string }) {
  const { t } = useTranslation("openclaw");
  const hint = failureHint(error);
  if (hint === "manifest") {
    return (
      <Alert color="yellow" data-testid="ai-hint" data-hint="manifest">
        <Text size="sm">{t("gate.hints.manifest")}</Text>
        <Text size="sm">{t("gate.hints.manifestOps")}</Text>
        <Text size="sm">{t("gate.hints.manifestDev", { variable: "VORLIX_OPENCLAW_DEV_PATH" })}</Text>
      </Alert>
    );
  }
  if (hint === "connection") {
    return (
      <Alert color="yellow" data-testid="ai-hint" data-hint="connection">
        <Text size="sm">{t("gate.hints.connection", { path: "/health" })}</Text>
      </Alert>
    );
  }
  return null;
}

function PageFrame({ children }: { children: ReactNode }) {
  const { t } = useTranslation("openclaw");
  return (
    <Stack gap="sm" data-testid="page">
      <Title order={2} className="ai-page-title" data-testid="page-title">
        {t("gate.title")}
      </Title>
      {children}
    </Stack>
  );
}

export default function SellerAiSpace() {
  return (
    <PageFrame>
      <AccountTasks />
      <RuntimeScreen />
    </PageFrame>
  );
}

/** Opened from one account: that account's AI tasks above the workspace, with the note that clears the filter. */
function AccountTasks() {
  const { t } = useTranslation("openclaw");
  const { accountId, note } = useAccountFilter();
  if (!accountId) return null;
  return (
    <Card withBorder data-testid="account-ai-tasks" style={{ maxHeight: 260, overflow: "auto", flexShrink: 0 }}>
      <Group justify="space-between" mb="xs">
        <Text fw={600}>{t("accountTasks.title")}</Text>
        {note}
      </Group>
      <ResourceList
        key={accountId}
        path={forAccount("/agent-tasks", accountId)}
        ns="openclaw"
        columns={["name", "status", "createdAt", "cost"]}
        what={t("accountTasks.load")}
      />
    </Card>
  );
}

function RuntimeScreen() {
  const { t } = useTranslation("openclaw");
  const context = useMemo<PageContext>(() => {
    const tokens = currentTokens();
    return { token: tokens?.accessToken || null, enterpriseId: tokens?.orgId || null, coreBase: coreBaseOf(API_BASE), hostRole: "consumer" };
  }, []);
  const [view, setView] = useState<GateView>({ state: "idle", error: null, endpoint: null });
  const live = useRef(true);
  const gate = useMemo(() => new RuntimeGate((cmd, args) => rawInvoke(cmd, args), context, setView, () => live.current, listenNative), [context]);

  useEffect(() => {
    live.current = true;
    void gate.check();
    return () => {
      live.current = false;
    };
  }, [gate]);

  if (!context.token) {
    return (
      <Center className="ai-gate" data-testid="ai-signed-out">
        <Stack align="center" gap="xs">
          <Title order={3}>{t("gate.signedOut.title")}</Title>
          <Text c="dimmed">{t("gate.signedOut.hint")}</Text>
        </Stack>
      </Center>
    );
  }
  if (view.error != null || view.state === "failed") {
    const failure = view.error ?? new PageFailure("FAILED", t("gate.failed.unknown"));
    return <FailureView error={failure} onRetry={() => void gate.start()} />;
  }
  if (view.state === "running" && view.endpoint) return <Workspace endpoint={view.endpoint} context={context} />;
  return <WaitingView state={view.state} retry={view.retry} />;
}

/**
 * The gate's failure: the native side's words when they were written for the person, else
 * the page's own sentence, and what to do next; the native text itself only behind 详情.
 */
function FailureView({ error, onRetry }: { error: unknown; onRetry: () => void }) {
  const { t } = useTranslation("errors");
  const [showDetail, setShowDetail] = useState(false);
  const words = useMemo(() => runtimeFailureText(error, t), [error, t]);
  const detail = useMemo(() => failureDetail(error), [error]);
  return (
    <Center className="ai-gate" data-testid="ai-failed">
      <Stack align="center" gap="sm" maw={640}>
        <Title order={3}>{t("openclaw:gate.failed.title")}</Title>
        <Text data-testid="ai-failure-words">{words}</Text>
        <Text c="dimmed" size="sm" data-testid="ai-failure-next">
          {t("errors:failure.runtime.next")}
        </Text>
        <Group gap="xs">
          <Button onClick={onRetry} data-testid="ai-retry">
            {t("errors:failure.retry")}
          </Button>
          <Button variant="subtle" color="gray" onClick={() => setShowDetail((shown) => !shown)} data-testid="ai-error-toggle">
            {showDetail ? t("errors:failure.hideDetails") : t("errors:failure.details")}
          </Button>
        </Group>
        {/* The native side's own text, for whoever looks into it: only behind the toggle. */}
        <Collapse expanded={showDetail}>
          <Code block data-testid="ai-error" data-cloud="1" style={{ whiteSpace: "pre-wrap" }}>
            {detail}
          </Code>
        </Collapse>
        <Hint error={detail} />
      </Stack>
    </Center>
  );
}
