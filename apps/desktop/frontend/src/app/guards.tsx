import { Button, Card, Group, Loader, Stack, Text, Title } from "@mantine/core";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Navigate, useLocation, useNavigate } from "react-router-dom";
import { api } from "../api/client";
import { holdsAny, useAuth } from "../auth/useAuth";
import { getItem, setItem } from "../storage";

/** Signed-out users go to "/login"; signed-in users without an organisation to "/org-select". */
export function SignInGuard({ children }: { children: React.ReactNode }) {
  const auth = useAuth();
  if (!auth.signedIn) return <Navigate to="/login" replace />;
  if (!auth.orgId) return <Navigate to="/org-select" replace />;
  return <>{children}</>;
}

export function ForbiddenView() {
  const { t } = useTranslation("errors");
  const navigate = useNavigate();
  const { pathname } = useLocation();
  return (
    <Stack align="center" mt="xl" data-testid="forbidden" data-path={pathname}>
      <Title order={3}>{t("forbidden")}</Title>
      <Text c="dimmed">{t("auth.orgNotSelected")}</Text>
      <Button onClick={() => navigate("/")}>{t("boundary.refresh")}</Button>
    </Stack>
  );
}

/** Shows its page when the user holds any one of `scopes`. */
export function ScopeGuard({ scopes, children }: { scopes: string[]; children: React.ReactNode }) {
  const auth = useAuth();
  return holdsAny(auth, scopes) ? <>{children}</> : <ForbiddenView />;
}

// Device registration, once per device: register, then the first full snapshot.
type DeviceStep = "register" | "snapshot" | "done";

export function deviceStep(): DeviceStep {
  if (!getItem("local", "sync_device_id")) return "register";
  if (getItem("local", "sync_snapshot_done") !== "true") return "snapshot";
  return "done";
}

const SNAPSHOT_TABLES: [string, string][] = [
  ["seller_accounts", "卖家账号"],
  ["browser_profiles", "浏览器环境"],
  ["proxies", "代理配置"],
  ["tags", "标签数据"],
  ["teams", "团队数据"],
];

export function DeviceGate({ children }: { children: React.ReactNode }) {
  const [step, setStep] = useState<DeviceStep>(deviceStep);
  const [error, setError] = useState<string | null>(null);
  const [counts, setCounts] = useState<[string, number][] | null>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    setError(null);
    if (step === "register") {
      api.post<{ device_id?: string }>("/sync/devices/register", {}).then(
        (reply) => {
          if (!live) return;
          if (reply?.device_id) setItem("local", "sync_device_id", reply.device_id);
          setStep(deviceStep() === "register" ? "snapshot" : deviceStep());
        },
        (e) => live && setError(e instanceof Error && e.message ? e.message : "注册失败"),
      );
    } else if (step === "snapshot") {
      api.get<{ tables?: Record<string, unknown[]> } & Record<string, unknown>>("/sync/snapshot").then(
        (snapshot) => {
          if (!live) return;
          const tables = (snapshot?.tables ?? snapshot ?? {}) as Record<string, unknown>;
          setCounts(SNAPSHOT_TABLES.map(([key, label]) => [label, Array.isArray(tables[key]) ? (tables[key] as unknown[]).length : 0]));
          setItem("local", "sync_snapshot_done", "true");
          setTimeout(() => live && setStep("done"), 600);
        },
        (e) => live && setError(e instanceof Error && e.message ? e.message : "快照拉取失败"),
      );
    }
    return () => {
      live = false;
    };
  }, [step, attempt]);

  if (step === "done") return <>{children}</>;
  return (
    <div className="auth-page">
      <Card className="auth-card" withBorder radius="lg" padding="xl" data-testid="device-gate">
        <Stack align="center" gap="sm">
          {error ? (
            <>
              <Text c="red">{error}</Text>
              <Button onClick={() => setAttempt((a) => a + 1)}>重试</Button>
            </>
          ) : step === "register" ? (
            <Group>
              <Loader size="sm" />
              <Text>正在注册设备...</Text>
            </Group>
          ) : (
            <>
              <Title order={4}>{counts ? "同步完成" : "正在同步数据"}</Title>
              {!counts && <Text c="dimmed">首次登录，正在拉取全量数据...</Text>}
              {counts?.map(([label, n]) => (
                <Text key={label} size="sm">
                  {label} {n} 条
                </Text>
              ))}
            </>
          )}
        </Stack>
      </Card>
    </div>
  );
}
