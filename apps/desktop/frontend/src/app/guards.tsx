import { Button, Card, Group, Loader, Stack, Text, Title } from "@mantine/core";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Navigate, useLocation, useNavigate } from "react-router-dom";
import { api } from "../api/client";
import { holdsAny, useAuth } from "../auth/useAuth";
import { FailureNotice } from "../components/FailureNotice";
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

/** The snapshot's tables that the gate counts, named by "sync:registration.tables". */
const SNAPSHOT_TABLES = ["seller_accounts", "browser_profiles", "proxies", "tags", "teams"] as const;

export function DeviceGate({ children }: { children: React.ReactNode }) {
  const { t } = useTranslation("sync");
  const [step, setStep] = useState<DeviceStep>(deviceStep);
  // The failure of the step in progress, shown in the failure words with its detail behind 详情.
  const [failure, setFailure] = useState<{ error: unknown; step: "register" | "snapshot" } | null>(null);
  const [counts, setCounts] = useState<[(typeof SNAPSHOT_TABLES)[number], number][] | null>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    setFailure(null);
    if (step === "register") {
      api.post<{ device_id?: string }>("/sync/devices/register", {}).then(
        (reply) => {
          if (!live) return;
          if (reply?.device_id) setItem("local", "sync_device_id", reply.device_id);
          setStep(deviceStep() === "register" ? "snapshot" : deviceStep());
        },
        (error: unknown) => live && setFailure({ error, step: "register" }),
      );
    } else if (step === "snapshot") {
      api.get<{ tables?: Record<string, unknown[]> } & Record<string, unknown>>("/sync/snapshot").then(
        (snapshot) => {
          if (!live) return;
          const tables = (snapshot?.tables ?? snapshot ?? {}) as Record<string, unknown>;
          setCounts(SNAPSHOT_TABLES.map((key) => [key, Array.isArray(tables[key]) ? (tables[key] as unknown[]).length : 0]));
          setItem("local", "sync_snapshot_done", "true");
          setTimeout(() => live && setStep("done"), 600);
        },
        (error: unknown) => live && setFailure({ error, step: "snapshot" }),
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
          {failure ? (
            <FailureNotice
              error={failure.error}
              what={t(failure.step === "register" ? "sync:registration.registerWhat" : "sync:registration.snapshotWhat")}
              onRetry={() => setAttempt((a) => a + 1)}
              testId="device-gate-error"
            />
          ) : step === "register" ? (
            <Group>
              <Loader size="sm" />
              <Text>{t("sync:registration.registering")}</Text>
            </Group>
          ) : (
            <>
              <Title order={4}>{counts ? t("sync:registration.done") : t("sync:registration.syncing")}</Title>
              {!counts && <Text c="dimmed">{t("sync:registration.firstPull")}</Text>}
              {counts?.map(([table, n]) => (
                <Text key={table} size="sm" data-testid="device-gate-count">
                  {t("sync:registration.count", { label: t(`sync:registration.tables.${table}`), count: n })}
                </Text>
              ))}
            </>
          )}
        </Stack>
      </Card>
    </div>
  );
}
