import "@mantine/core/styles.css";
import "@mantine/notifications/styles.css";
import "./styles.css";
import { createTheme, MantineProvider, PasswordInput } from "@mantine/core";
import { Notifications } from "@mantine/notifications";
import { QueryClient, QueryClientProvider, useQueryClient } from "@tanstack/react-query";
import { StrictMode, useEffect, useMemo, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { setNonce } from "get-nonce";
import { I18nextProvider, useTranslation } from "react-i18next";
import { BrowserRouter } from "react-router-dom";
import App from "./App";
import { ErrorBoundary } from "./ErrorBoundary";
import { ProductGate } from "./app/ProductGate";
import { TOAST_LIMIT } from "./api/toast";
import { primeUserKey } from "./auth/tokens";
import { probeCloud } from "./api/client";
import { onRecovered } from "./api/online";
import { startRecovery } from "./api/recovery";
import { useAuth } from "./auth/useAuth";
import { i18next, setupI18n } from "./i18n";
import { installDevtoolsShortcut } from "./native/devtools";
import { installPageLog } from "./native/pageLog";
import { ComplianceBanner, OfflineBanner } from "./shell/Banners";
import { ComplianceProvider } from "./settings/compliance";
import { ThemeProvider, useTheme } from "./shell/theme";
import { TerminalAdapterProvider, nativeTerminalAdapter } from "./vm/adapter";

installPageLog();
primeUserKey();
// The interface's language is read before anything is drawn, so the first paint is in the
// chosen language and never shows a text key. A language that does not arrive in time
// (the boot watchdog reloads the page at 4 s) does not hold the app: it draws with what came.
const LANGUAGE_WAIT_MS = 3_000;
const languageReady = Promise.race([
  setupI18n().catch((error) => console.warn("[i18n] texts did not load:", error)),
  new Promise((resolve) => setTimeout(resolve, LANGUAGE_WAIT_MS)),
]);
startRecovery({ probe: probeCloud, setTimer: (run, ms) => setTimeout(run, ms), clearTimer: (timer) => clearTimeout(timer as number) });
installDevtoolsShortcut();

// The component library's own words (a control's label for assistive technology) in the
// interface's language.
function themeFor(t: (key: string) => string) {
  return createTheme({
    primaryColor: "orange",
    fontFamily: 'system-ui, -apple-system, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif',
    components: {
      PasswordInput: PasswordInput.extend({ defaultProps: { visibilityToggleButtonProps: { "aria-label": t("common:actions.togglePassword") } } }),
    },
  });
}

// The style nonce the app's server put into the boot page; Mantine's own style elements carry it.
const styleNonce = (document.querySelector("style[nonce]") as HTMLStyleElement | null)?.nonce || undefined;
// The scroll lock of dialogs and menus adds a style element of its own.
if (styleNonce) setNonce(styleNonce);

/**
 * Re-creates everything below it when another user signs in, so that no state of one
 * user survives into the next. Signing in from signed out keeps the tree (the sign-in
 * page finishes its own work); signing out leaves through a page load.
 */
function PerUser({ children }: { children: React.ReactNode }) {
  const auth = useAuth();
  const last = useRef<string | null>(null);
  const generation = useRef(0);
  if (auth.userKey && auth.userKey !== last.current) {
    if (last.current !== null) generation.current++;
    last.current = auth.userKey;
  }
  return <div key={generation.current} className="per-user">{children}</div>;
}

/** Once the cloud answers again, the lists that failed while it was away load again. */
function ReloadOnRecovery() {
  const queryClient = useQueryClient();
  useEffect(
    () => onRecovered(() => void queryClient.refetchQueries({ predicate: (query) => query.state.status === "error" })),
    [queryClient],
  );
  return null;
}

function PerUserTree() {
  const [queryClient] = useState(() => new QueryClient({ defaultOptions: { queries: { staleTime: 30_000, retry: 2 } } }));
  return (
    <QueryClientProvider client={queryClient}>
      <ReloadOnRecovery />
      <I18nextProvider i18n={i18next}>
        <ErrorBoundary>
          <BrowserRouter>
            <ComplianceProvider>
              <OfflineBanner />
              <ComplianceBanner />
              <TerminalAdapterProvider value={nativeTerminalAdapter}>
                <App />
              </TerminalAdapterProvider>
            </ComplianceProvider>
          </BrowserRouter>
        </ErrorBoundary>
      </I18nextProvider>
    </QueryClientProvider>
  );
}

// Theme and toaster sit outside the per-user tree: a toast about a change of user
// outlives the tree it rebuilds.
function Themed({ children }: { children: React.ReactNode }) {
  const { resolved } = useTheme();
  const { t } = useTranslation("common");
  const theme = useMemo(() => themeFor(t), [t]);
  return (
    <MantineProvider theme={theme} forceColorScheme={resolved} getStyleNonce={() => styleNonce ?? ""}>
      {children}
      {/* Bottom right: clear of the avatar (the rail's foot), the pages' primary actions and
          a drawer's close button (top right), and the banners (top). */}
      <Notifications position="bottom-right" limit={TOAST_LIMIT} />
    </MantineProvider>
  );
}

const container = document.getElementById("root");
if (!container) throw new Error("boot page has no #root");

// The first render replaces #root's content, #boot-fallback with it; the boot watchdog
// reads that as "the app started". Until the texts are in, the boot page's spinner shows.
void languageReady.then(() =>
  createRoot(container).render(
    <StrictMode>
      <ThemeProvider>
        <Themed>
          <ProductGate>
            <PerUser>
              <PerUserTree />
            </PerUser>
          </ProductGate>
        </Themed>
      </ThemeProvider>
    </StrictMode>,
  ),
);
