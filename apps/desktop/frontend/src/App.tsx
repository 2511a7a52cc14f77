import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Navigate, Route, Routes, useNavigate } from "react-router-dom";
import { FullScreenSpinner } from "./components/FullScreenSpinner";
import { DeviceGate, ScopeGuard, SignInGuard } from "./app/guards";
import { answerToolCalls, startMailPull, startDaemonTokenPush, stopMailPull } from "./app/desktopLinks";
import { startupOnce } from "./app/startup";
import { storedMode } from "./app/windowMode";
import { toast } from "./api/toast";
import { onIdentityChanged, periodicCheck, redeemHandoff, restoreSession } from "./auth/session";
import { holdsAny, useAuth } from "./auth/useAuth";
import { desktopInvoke, isDesktop } from "./native/bridge";
import { useNativeEvent } from "./native/events";
import { Shell } from "./shell/Shell";
import { useBrowserRequests } from "./browser/requests";
import LoginPage from "./pages/LoginPage";
import RegisterPage from "./pages/RegisterPage";
import CallbackPage from "./pages/CallbackPage";
import SsoResultPage from "./pages/SsoResultPage";
import OrgSelectPage from "./pages/OrgSelectPage";

const DashboardPage = lazy(() => import("./pages/DashboardPage"));
const CompactPage = lazy(() => import("./pages/CompactPage"));
const PersonalSettingsPage = lazy(() => import("./pages/PersonalSettingsPage"));
const AccountsPage = lazy(() => import("./pages/console/AccountsPage"));
const AddAccountPage = lazy(() => import("./pages/console/AddAccountPage"));
const AccountDetailPage = lazy(() => import("./pages/console/AccountDetailPage"));
const ShareCenterPage = lazy(() => import("./pages/console/ShareCenterPage"));
const ProfilesPage = lazy(() => import("./pages/console/ProfilesPage"));
const FingerprintTemplatesPage = lazy(() => import("./pages/console/FingerprintTemplatesPage"));
const RecordingsPage = lazy(() => import("./pages/console/RecordingsPage"));
const UrlPoliciesPage = lazy(() => import("./pages/console/UrlPoliciesPage"));
const CompliancePage = lazy(() => import("./pages/console/CompliancePage"));
const AuditPage = lazy(() => import("./pages/console/AuditPage"));
const HealthPage = lazy(() => import("./pages/console/HealthPage"));
const CloudPage = lazy(() => import("./pages/console/CloudPage"));
const IpPoolPage = lazy(() => import("./pages/console/IpPoolPage"));
const ResidentialPage = lazy(() => import("./pages/console/ResidentialPage"));
const CustomDevicesPage = lazy(() => import("./pages/console/CustomDevicesPage"));
const CustomDeviceEditPage = lazy(() => import("./pages/console/CustomDeviceEditPage"));
const RemoteAccessPage = lazy(() => import("./pages/console/RemoteAccessPage"));
const SellerAiSpace = lazy(() => import("./pages/ai/SellerAiSpace"));
const MarketPage = lazy(() => import("./pages/console/MarketPage"));
const ExtensionDetailPage = lazy(() => import("./pages/console/ExtensionDetailPage"));
const NotificationsPage = lazy(() => import("./pages/console/NotificationsPage"));
const SettingsPage = lazy(() => import("./pages/console/SettingsPage"));
const FinancePage = lazy(() => import("./pages/console/FinancePage"));
const EnterpriseAdminConsole = lazy(() => import("./pages/console/EnterpriseAdminConsole"));
const BuyerMailboxImportPage = lazy(() => import("./pages/console/BuyerMailboxImportPage"));
const ShopMailboxPage = lazy(() => import("./pages/console/ShopMailboxPage"));
const PlatformPage = lazy(() => import("./pages/console/PlatformPage"));

const PERIODIC_MS = 60_000;

function ShellRoute() {
  const auth = useAuth();
  return (
    <SignInGuard>
      <DeviceGate>
        <Shell key={`${auth.userKey}|${auth.orgId}`} />
      </DeviceGate>
    </SignInGuard>
  );
}

function Scoped({ scopes, children }: { scopes: string[]; children: React.ReactNode }) {
  return <ScopeGuard scopes={scopes}>{children}</ScopeGuard>;
}

function HomeRoute() {
  const auth = useAuth();
  return holdsAny(auth, ["shop:account:read"]) ? <Navigate to="/accounts" replace /> : <DashboardPage />;
}

const redirect = (to: string) => <Navigate to={to} replace />;

export default function App() {
  const { t: translate } = useTranslation();
  const navigate = useNavigate();
  const auth = useAuth();
  const [ready, setReady] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    document.documentElement.dataset.appMounted = "1";
  }, []);
  useBrowserRequests(ready);

  // Session events from the native core, for the whole life of the app.
  useNativeEvent("vorlix-session-changed", () => void restoreSession());
  useNativeEvent<string | null>("vorlix-identity-changed", (key) => {
    // The identity sync decides first (it compares with the user from before the event);
    // the restore then settles whatever is left.
    void onIdentityChanged(key)
      .then(
        (notice) => notice && toast(notice, "info"),
        (error) => console.error("[app] wireIdentitySync failed:", error),
      )
      .finally(() => void restoreSession());
  });
  useNativeEvent<string>("launcher-handoff", (ticket) => {
    void redeemHandoff(String(ticket ?? "")).then((ok) => ok && navigate("/"));
  });
  useNativeEvent<string>("sso-result", (query) => navigate(query ? `/sso/result?${query}` : "/sso/result"));
  useNativeEvent<{ panel?: string }>("app:switch-panel", (payload) => {
    const panel = payload?.panel ?? "";
    if (panel) navigate(panel.startsWith("/") ? panel : `/${panel}`);
  });

  useEffect(() => {
    mounted.current = true;
    const check = () => void periodicCheck();
    const timer = setInterval(check, PERIODIC_MS);
    const onVisible = () => document.visibilityState === "visible" && check();
    window.addEventListener("focus", check);
    window.addEventListener("online", check);
    document.addEventListener("visibilitychange", onVisible);
    const cleanups: (() => void)[] = [];

    void (async () => {
      const started = await startupOnce();
      if (!mounted.current) return;
      if (started.goHome) navigate("/");
      // A stored compact mode opens the compact page before any shell page mounts (a
      // shell that mounts switches the window back to normal).
      if (storedMode() === "compact" && window.location.pathname !== "/compact") navigate("/compact", { replace: true });
      setReady(true);
      if (isDesktop()) {
        try {
          const tickets = await desktopInvoke<unknown>("take_pending_launcher_handoffs");
          for (const ticket of Array.isArray(tickets) ? tickets : []) {
            if (typeof ticket === "string" && (await redeemHandoff(ticket))) navigate("/");
          }
        } catch (error) {
          console.error("[app] pending hand-offs failed:", error);
        }
        try {
          const results = await desktopInvoke<unknown>("take_pending_sso_results");
          for (const query of Array.isArray(results) ? results : []) {
            if (typeof query === "string" && query) navigate(`/sso/result?${query}`);
          }
        } catch (error) {
          console.error("[app] pending SSO results failed:", error);
        }
      }
      if (!mounted.current) return;
      cleanups.push(startDaemonTokenPush());
      cleanups.push(answerToolCalls());
    })();

    return () => {
      mounted.current = false;
      clearInterval(timer);
      window.removeEventListener("focus", check);
      window.removeEventListener("online", check);
      document.removeEventListener("visibilitychange", onVisible);
      for (const cleanup of cleanups) cleanup();
      void stopMailPull();
    };
    // once per mount
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The mail pull runs while a user is signed in.
  useEffect(() => {
    if (!ready) return;
    if (auth.signedIn) void startMailPull();
    else void stopMailPull();
  }, [ready, auth.signedIn, auth.userKey]);

  if (!ready) return <FullScreenSpinner text={translate("app.initializing")} />;

  return (
    <Suspense fallback={<FullScreenSpinner text="Loading..." />}>
      <Routes>
        <Route
          path="/compact"
          element={
            <SignInGuard>
              <DeviceGate>
                <CompactPage />
              </DeviceGate>
            </SignInGuard>
          }
        />
        <Route path="/login" element={<LoginPage />} />
        <Route path="/login/:slug" element={<LoginPage />} />
        <Route path="/register" element={<RegisterPage />} />
        <Route path="/callback" element={<CallbackPage />} />
        <Route path="/sso/result" element={<SsoResultPage />} />
        <Route path="/org-select" element={<OrgSelectPage />} />
        <Route element={<ShellRoute />}>
          <Route index element={<HomeRoute />} />
          <Route path="/dashboard" element={<DashboardPage />} />
          <Route path="/accounts" element={<Scoped scopes={["shop:account:read"]}><AccountsPage /></Scoped>} />
          <Route path="/accounts/add" element={<Scoped scopes={["shop:account:manage"]}><AddAccountPage /></Scoped>} />
          <Route path="/accounts/:id" element={<Scoped scopes={["shop:account:read"]}><AccountDetailPage /></Scoped>} />
          <Route path="/share-center" element={<Scoped scopes={["shop:share:read"]}><ShareCenterPage /></Scoped>} />
          <Route path="/profiles" element={<Scoped scopes={["shared:profile:read"]}><ProfilesPage /></Scoped>} />
          <Route path="/fingerprint-templates" element={<Scoped scopes={["shared:profile:manage"]}><FingerprintTemplatesPage /></Scoped>} />
          <Route path="/recordings" element={<Scoped scopes={["shared:profile:read"]}><RecordingsPage /></Scoped>} />
          <Route path="/url-policies" element={<Scoped scopes={["shared:url-policy:read"]}><UrlPoliciesPage /></Scoped>} />
          <Route path="/compliance" element={<Scoped scopes={["shared:audit:read"]}><CompliancePage /></Scoped>} />
          <Route path="/audit" element={<Scoped scopes={["shared:audit:read"]}><AuditPage /></Scoped>} />
          <Route path="/health" element={<HealthPage />} />
          <Route path="/cloud" element={<Scoped scopes={["shared:vm:read"]}><CloudPage /></Scoped>} />
          <Route path="/devices/ips" element={<Scoped scopes={["shared:eip:read"]}><IpPoolPage /></Scoped>} />
          <Route path="/devices/residential" element={<Scoped scopes={["shared:credential:read"]}><ResidentialPage /></Scoped>} />
          <Route path="/devices/custom" element={<Scoped scopes={["shared:profile:read"]}><CustomDevicesPage /></Scoped>} />
          <Route path="/devices/custom/add" element={<Scoped scopes={["shared:profile:create"]}><CustomDeviceEditPage /></Scoped>} />
          <Route path="/devices/custom/:id" element={<Scoped scopes={["shared:profile:read"]}><CustomDeviceEditPage /></Scoped>} />
          <Route path="/remote-access" element={<Scoped scopes={["shared:remote:read"]}><RemoteAccessPage /></Scoped>} />
          <Route path="/ai" element={<SellerAiSpace />} />
          <Route path="/market">
            <Route index element={<MarketPage />} />
            <Route path="installs" element={<MarketPage />} />
            <Route path="recorder" element={<MarketPage />} />
            <Route
              path="developer"
              element={<Scoped scopes={["shared:publisher:create", "shared:extension:manage"]}><MarketPage /></Scoped>}
            />
          </Route>
          <Route path="/market/:id" element={<ExtensionDetailPage />} />
          <Route path="/notifications" element={<NotificationsPage />} />
          <Route path="/settings" element={<Scoped scopes={["shared:settings:read"]}><SettingsPage /></Scoped>} />
          <Route path="/settings/notifications" element={<Scoped scopes={["shared:settings:read"]}><SettingsPage /></Scoped>} />
          <Route path="/settings/sso" element={<Scoped scopes={["shared:settings:manage"]}><SettingsPage /></Scoped>} />
          <Route path="/settings/api-keys" element={<Scoped scopes={["shared:settings:manage"]}><SettingsPage /></Scoped>} />
          <Route path="/settings/webhooks" element={<Scoped scopes={["shared:settings:manage"]}><SettingsPage /></Scoped>} />
          <Route path="/settings/email-providers" element={<Scoped scopes={["shared:settings:manage"]}><SettingsPage /></Scoped>} />
          <Route path="/settings/ai-config" element={<Scoped scopes={["shared:settings:read"]}><SettingsPage /></Scoped>} />
          <Route path="/personal-settings" element={<PersonalSettingsPage />} />
          <Route path="/finance" element={<Scoped scopes={["finance:report:read"]}><FinancePage /></Scoped>} />
          <Route path="/enterprise-admin" element={redirect("/enterprise-admin/overview")} />
          <Route path="/enterprise-admin/shop-membership" element={redirect("/enterprise-admin/shop-binding")} />
          <Route path="/enterprise-admin/audit" element={redirect("/enterprise-admin/audit-log")} />
          <Route path="/enterprise-admin/*" element={<EnterpriseAdminConsole />} />
          <Route path="/enterprise/buyer-mailbox-bulk-import" element={<Scoped scopes={["connect:mailbox:manage"]}><BuyerMailboxImportPage /></Scoped>} />
          <Route path="/seller/shops/:shopId/mailbox" element={<Scoped scopes={["connect:mailbox:manage"]}><ShopMailboxPage /></Scoped>} />
          {[
            "/platform/overview",
            "/platform/ai-configs",
            "/platform/device-skus",
            "/platform/pricing-config",
            "/platform/vm-filter-rules",
            "/platform/browser-binaries",
            "/platform/marketplace-review",
            "/admin/developers",
          ].map((path) => (
            <Route key={path} path={path} element={<Scoped scopes={["platform:admin"]}><PlatformPage /></Scoped>} />
          ))}
          <Route path="/admin/enterprises" element={<Scoped scopes={["platform:admin", "platform:tenant:read"]}><PlatformPage /></Scoped>} />
          <Route path="/platform/vm-ops" element={<Scoped scopes={["shared:vm-ops:manage"]}><PlatformPage /></Scoped>} />
          <Route path="/platform/integration-ops" element={<Scoped scopes={["platform:integrations:read"]}><PlatformPage /></Scoped>} />
          <Route path="/platform/openclaw" element={<Scoped scopes={["platform:openclaw:manage", "platform:openclaw:admin"]}><PlatformPage /></Scoped>} />
          <Route path="/platform/openclaw/config" element={<Scoped scopes={["platform:openclaw:manage"]}><PlatformPage /></Scoped>} />
          <Route path="/platform/openclaw/audit" element={<Scoped scopes={["platform:openclaw:admin"]}><PlatformPage /></Scoped>} />
          <Route path="/platform/runtime-versions" element={<Scoped scopes={["platform:openclaw:manage", "platform:admin"]}><PlatformPage /></Scoped>} />
          <Route path="/permissions" element={redirect("/enterprise-admin/shop-binding")} />
          <Route path="/members" element={redirect("/enterprise-admin/members")} />
          <Route path="/admin/departments" element={redirect("/enterprise-admin/departments")} />
          <Route path="/admin/sub-admins" element={redirect("/enterprise-admin/sub-admins")} />
          <Route path="/admin/openclaw" element={redirect("/enterprise-admin/ai-overview")} />
          <Route path="/admin/openclaw/permissions" element={redirect("/enterprise-admin/ai-permissions")} />
          <Route path="/admin/openclaw/audit" element={redirect("/enterprise-admin/ai-audit")} />
          <Route path="/admin/openclaw/quota" element={redirect("/enterprise-admin/ai-quota")} />
          {["/agent", "/agent/history", "/execution-history", "/pipelines"].map((path) => (
            <Route key={path} path={path} element={redirect("/ai")} />
          ))}
        </Route>
        <Route path="*" element={redirect("/")} />
      </Routes>
    </Suspense>
  );
}
