import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Navigate, Route, Routes, useNavigate, type NavigateFunction } from "react-router-dom";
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

type Page = React.ComponentType;

/**
 * The shell's pages: path, the scopes one of which it needs (null: any signed-in person)
 * and the page. Several paths of the settings and the platform open one page at its tab.
 */
const SHELL_PAGES: ReadonlyArray<readonly [string, readonly string[] | null, Page]> = [
  ["/dashboard", null, DashboardPage],
  ["/accounts", ["shop:account:read"], AccountsPage],
  ["/accounts/add", ["shop:account:manage"], AddAccountPage],
  ["/accounts/:id", ["shop:account:read"], AccountDetailPage],
  ["/share-center", ["shop:share:read"], ShareCenterPage],
  ["/profiles", ["shared:profile:read"], ProfilesPage],
  ["/fingerprint-templates", ["shared:profile:manage"], FingerprintTemplatesPage],
  ["/recordings", ["shared:profile:read"], RecordingsPage],
  ["/url-policies", ["shared:url-policy:read"], UrlPoliciesPage],
  ["/compliance", ["shared:audit:read"], CompliancePage],
  ["/audit", ["shared:audit:read"], AuditPage],
  ["/health", null, HealthPage],
  ["/cloud", ["shared:vm:read"], CloudPage],
  ["/devices/ips", ["shared:eip:read"], IpPoolPage],
  ["/devices/residential", ["shared:credential:read"], ResidentialPage],
  ["/devices/custom", ["shared:profile:read"], CustomDevicesPage],
  ["/devices/custom/add", ["shared:profile:create"], CustomDeviceEditPage],
  ["/devices/custom/:id", ["shared:profile:read"], CustomDeviceEditPage],
  ["/remote-access", ["shared:remote:read"], RemoteAccessPage],
  ["/ai", null, SellerAiSpace],
  ["/market/:id", null, ExtensionDetailPage],
  ["/notifications", null, NotificationsPage],
  ["/settings", ["shared:settings:read"], SettingsPage],
  ["/settings/notifications", ["shared:settings:read"], SettingsPage],
  ["/settings/sso", ["shared:settings:manage"], SettingsPage],
  ["/settings/api-keys", ["shared:settings:manage"], SettingsPage],
  ["/settings/webhooks", ["shared:settings:manage"], SettingsPage],
  ["/settings/email-providers", ["shared:settings:manage"], SettingsPage],
  ["/settings/ai-config", ["shared:settings:read"], SettingsPage],
  ["/personal-settings", null, PersonalSettingsPage],
  ["/finance", ["finance:report:read"], FinancePage],
  ["/enterprise-admin/*", null, EnterpriseAdminConsole],
  ["/enterprise/buyer-mailbox-bulk-import", ["connect:mailbox:manage"], BuyerMailboxImportPage],
  ["/seller/shops/:shopId/mailbox", ["connect:mailbox:manage"], ShopMailboxPage],
  ["/platform/overview", ["platform:admin"], PlatformPage],
  ["/platform/ai-configs", ["platform:admin"], PlatformPage],
  ["/platform/device-skus", ["platform:admin"], PlatformPage],
  ["/platform/pricing-config", ["platform:admin"], PlatformPage],
  ["/platform/vm-filter-rules", ["platform:admin"], PlatformPage],
  ["/platform/browser-binaries", ["platform:admin"], PlatformPage],
  ["/platform/marketplace-review", ["platform:admin"], PlatformPage],
  ["/admin/developers", ["platform:admin"], PlatformPage],
  ["/admin/enterprises", ["platform:admin", "platform:tenant:read"], PlatformPage],
  ["/platform/vm-ops", ["shared:vm-ops:manage"], PlatformPage],
  ["/platform/integration-ops", ["platform:integrations:read"], PlatformPage],
  ["/platform/openclaw", ["platform:openclaw:manage", "platform:openclaw:admin"], PlatformPage],
  ["/platform/openclaw/config", ["platform:openclaw:manage"], PlatformPage],
  ["/platform/openclaw/audit", ["platform:openclaw:admin"], PlatformPage],
  ["/platform/runtime-versions", ["platform:openclaw:manage", "platform:admin"], PlatformPage],
];

/** Old and short paths inside the shell, and where they lead now. */
const SHELL_REDIRECTS: ReadonlyArray<readonly [string, string]> = [
  ["/enterprise-admin", "/enterprise-admin/overview"],
  ["/enterprise-admin/shop-membership", "/enterprise-admin/shop-binding"],
  ["/enterprise-admin/audit", "/enterprise-admin/audit-log"],
  ["/permissions", "/enterprise-admin/shop-binding"],
  ["/members", "/enterprise-admin/members"],
  ["/admin/departments", "/enterprise-admin/departments"],
  ["/admin/sub-admins", "/enterprise-admin/sub-admins"],
  ["/admin/openclaw", "/enterprise-admin/ai-overview"],
  ["/admin/openclaw/permissions", "/enterprise-admin/ai-permissions"],
  ["/admin/openclaw/audit", "/enterprise-admin/ai-audit"],
  ["/admin/openclaw/quota", "/enterprise-admin/ai-quota"],
  ["/agent", "/ai"],
  ["/agent/history", "/ai"],
  ["/execution-history", "/ai"],
  ["/pipelines", "/ai"],
];

function pageRoute([path, scopes, Page]: (typeof SHELL_PAGES)[number]) {
  const page = <Page />;
  return <Route key={path} path={path} element={scopes ? <Scoped scopes={[...scopes]}>{page}</Scoped> : page} />;
}

function appRoutes() {
  return (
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
        <Route path="/market">
          <Route index element={<MarketPage />} />
          <Route path="installs" element={<MarketPage />} />
          <Route path="recorder" element={<MarketPage />} />
          <Route
            path="developer"
            element={<Scoped scopes={["shared:publisher:create", "shared:extension:manage"]}><MarketPage /></Scoped>}
          />
        </Route>
        {SHELL_PAGES.map(pageRoute)}
        {SHELL_REDIRECTS.map(([path, to]) => (
          <Route key={path} path={path} element={redirect(to)} />
        ))}
      </Route>
      <Route path="*" element={redirect("/")} />
    </Routes>
  );
}

/** Session events from the native core, for the whole life of the app. */
function useNativeSessionEvents(navigate: NavigateFunction) {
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
}

/** The launcher hand-offs and single sign-on results the desktop received before the page was up. */
async function takePendingDesktopLinks(navigate: NavigateFunction) {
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

/** The app's start (once per mount) and its periodic checks; true once started. */
function useStartup(navigate: NavigateFunction): boolean {
  const [ready, setReady] = useState(false);
  const mounted = useRef(true);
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
      if (isDesktop()) await takePendingDesktopLinks(navigate);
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
  return ready;
}

export default function App() {
  const { t: translate } = useTranslation();
  const navigate = useNavigate();
  const auth = useAuth();

  useEffect(() => {
    document.documentElement.dataset.appMounted = "1";
  }, []);
  const ready = useStartup(navigate);
  useBrowserRequests(ready);
  useNativeSessionEvents(navigate);

  // The mail pull runs while a user is signed in.
  useEffect(() => {
    if (!ready) return;
    if (auth.signedIn) void startMailPull();
    else void stopMailPull();
  }, [ready, auth.signedIn, auth.userKey]);

  if (!ready) return <FullScreenSpinner text={translate("app.initializing")} />;

  return <Suspense fallback={<FullScreenSpinner text="Loading..." />}>{appRoutes()}</Suspense>;
}
