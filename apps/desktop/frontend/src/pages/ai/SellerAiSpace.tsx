// The "/ai" page: finds or starts the local agent gateway through the native core, then
// opens the workspace on it.
import { Alert, Button, Center, Code, Collapse, Group, Loader, Stack, Text, Title } from "@mantine/core";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { currentTokens } from "../../auth/tokens";
import { API_BASE } from "../../config";
import { RuntimeGate, coreBaseOf, failureHint, type GateView, type StartRetry } from "../../ai/runtime";
import { runtimeFailureText } from "../../ai/failureWords";
import { listenNative, rawInvoke } from "../../native/bridge";
import { Workspace } from "./Workspace";
import "./ai.css";

/** What the page fixes when it mounts; the token is not updated while it stays. */
export interface PageContext {
  token: string | null;
  enterpriseId: string | null;
  coreBase: string;
  hostRole: "consumer";
}

/** What the waiting view says in each phase of the native start, and before and after it. */
const PHASE_TEXT: Record<string, string> = {
  idle: "正在查询 openclaw runtime 是否已在运行…",
  checking: "正在检查 openclaw runtime…",
  downloading: "首次启动正在下载与初始化 openclaw runtime…",
  starting: "正在启动 openclaw runtime，就绪后自动打开…",
  running: "openclaw runtime 已在运行，正在取得它的连接地址，就绪后自动打开…",
};
/** A state the native side may report that the page has no words of its own for. */
const OTHER_PHASE_TEXT = "正在等待 openclaw runtime 就绪，就绪后自动打开…";

function WaitingView({ state, retry }: { state: string; retry?: StartRetry | null }) {
  return (
    <Center className="ai-gate" data-testid="ai-waiting" data-state={state}>
      <Stack align="center" gap="xs">
        <Loader />
        <Title order={3}>AI 助手准备中</Title>
        {state === "retrying" && retry ? (
          <>
            <Text c="dimmed" data-testid="ai-retrying">
              {retry.repairing
                ? `openclaw runtime 要求先修复其状态数据，正在修复（openclaw doctor --fix），修复后第 ${retry.attempt}/${retry.attempts} 次启动，请稍候…`
                : `openclaw runtime 启动时退出，正在第 ${retry.attempt}/${retry.attempts} 次启动（机器繁忙时常见），请稍候…`}
            </Text>
            {retry.reason ? (
              <Text size="xs" c="dimmed" data-testid="ai-retry-reason">
                上次退出原因：{retry.reason}
              </Text>
            ) : null}
          </>
        ) : (
          <Text c="dimmed" data-testid="ai-phase">{PHASE_TEXT[state] ?? OTHER_PHASE_TEXT}</Text>
        )}
      </Stack>
    </Center>
  );
}

function Hint({ error }: { error: string }) {
  const hint = failureHint(error);
  if (hint === "manifest") {
    return (
      <Alert color="yellow" data-testid="ai-hint" data-hint="manifest">
        <Text size="sm">💡 运行时清单接口未注册，或服务器上还没有发布任何 openclaw runtime 版本。</Text>
        <Text size="sm">运维：在服务端发布一个 runtime 安装包后重试。</Text>
        <Text size="sm">开发：把环境变量 VORLIX_OPENCLAW_DEV_PATH 指向本地的 runtime 检出目录，然后重启应用。</Text>
      </Alert>
    );
  }
  if (hint === "connection") {
    return (
      <Alert color="yellow" data-testid="ai-hint" data-hint="connection">
        <Text size="sm">💡 连接被拒：请确认云端核心服务在运行，且它的健康检查接口（/health）能正常应答。</Text>
      </Alert>
    );
  }
  return null;
}

function PageFrame({ children }: { children: ReactNode }) {
  const { i18n } = useTranslation();
  return (
    <Stack gap="sm" data-testid="page">
      <Title order={2} className="ai-page-title" data-testid="page-title">
        {i18n.language === "en-US" ? "AI Assistant" : "AI 助手"}
      </Title>
      {children}
    </Stack>
  );
}

export default function SellerAiSpace() {
  return (
    <PageFrame>
      <RuntimeScreen />
    </PageFrame>
  );
}

function RuntimeScreen() {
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
          <Title order={3}>AI 助手未启动</Title>
          <Text c="dimmed">登录后将自动拉起 openclaw runtime</Text>
        </Stack>
      </Center>
    );
  }
  if (view.error || view.state === "failed") {
    return <FailureView error={view.error || "未知错误"} onRetry={() => void gate.start()} />;
  }
  if (view.state === "running" && view.endpoint) return <Workspace endpoint={view.endpoint} context={context} />;
  return <WaitingView state={view.state} retry={view.retry} />;
}

/**
 * The gate's failure: the native side's words when they were written for the person, else
 * the page's own sentence, and what to do next; the native text itself only behind 详情.
 */
function FailureView({ error, onRetry }: { error: string; onRetry: () => void }) {
  const { t } = useTranslation("errors");
  const [showDetail, setShowDetail] = useState(false);
  const words = useMemo(() => runtimeFailureText(error, t), [error, t]);
  return (
    <Center className="ai-gate" data-testid="ai-failed">
      <Stack align="center" gap="sm" maw={640}>
        <Title order={3}>AI 助手启动失败</Title>
        <Text data-testid="ai-failure-words">{words}</Text>
        <Text c="dimmed" size="sm" data-testid="ai-failure-next">
          {t("failure.runtime.next")}
        </Text>
        <Group gap="xs">
          <Button onClick={onRetry} data-testid="ai-retry">
            {t("failure.retry")}
          </Button>
          <Button variant="subtle" color="gray" onClick={() => setShowDetail((shown) => !shown)} data-testid="ai-error-toggle">
            {showDetail ? t("failure.hideDetails") : t("failure.details")}
          </Button>
        </Group>
        {/* The native side's own text, for whoever looks into it: only behind the toggle. */}
        <Collapse expanded={showDetail}>
          <Code block data-testid="ai-error" data-cloud="1" style={{ whiteSpace: "pre-wrap" }}>
            {error}
          </Code>
        </Collapse>
        <Hint error={error} />
      </Stack>
    </Center>
  );
}
