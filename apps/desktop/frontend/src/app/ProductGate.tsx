// Whether the signed-in user may use this product, asked again on window focus and
// every 60 s. Rendered outside the UI library's provider, so it uses plain markup.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { API_BASE, PRODUCT_ID } from "../config";
import { accessTokenForCall, signOut } from "../auth/session";
import { organisationId } from "../auth/tokens";
import { useAuth } from "../auth/useAuth";

type Answer = { allowed: true } | { allowed: false; reason: string };
const answers = new Map<string, Answer>();

async function ask(): Promise<Answer> {
  const token = await accessTokenForCall();
  const headers: Record<string, string> = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  const org = organisationId();
  if (org) headers["X-Enterprise-Id"] = org;
  const response = await fetch(`${API_BASE}/platform/products/${PRODUCT_ID}/access`, { headers, credentials: "include" });
  const body = (await response.json().catch(() => ({}))) as { allowed?: unknown; reason?: unknown; message?: unknown };
  if (response.ok && body.allowed !== false) return { allowed: true };
  const reason = typeof body.reason === "string" ? body.reason : typeof body.message === "string" ? body.message : `HTTP ${response.status}`;
  return { allowed: false, reason };
}

export function ProductGate({ children }: { children: React.ReactNode }) {
  const { t } = useTranslation("common");
  const auth = useAuth();
  const key = auth.signedIn ? JSON.stringify([PRODUCT_ID, auth.userKey, auth.scopes]) : null;
  const [answer, setAnswer] = useState<Answer | null>(() => (key ? (answers.get(key) ?? null) : null));
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (!key) return;
    let live = true;
    setAnswer(answers.get(key) ?? null);
    const check = () =>
      ask().then(
        (next) => {
          answers.set(key, next);
          if (live) setAnswer(next);
        },
        () => undefined,
      );
    void check();
    const timer = setInterval(check, 60_000);
    window.addEventListener("focus", check);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener("focus", check);
    };
  }, [key, attempt]);

  // The application stays mounted (hidden) while the gate shows, so a sign-in in progress
  // finishes its own steps; the element structure never changes under it.
  const open = !key || answer?.allowed === true;
  let gate: React.ReactNode = null;
  if (!open && !answer) {
    gate = (
      <div className="gate" role="status">
        <div className="gate-title">{t("productGate.checking")}</div>
        <div className="gate-text">{t("productGate.wait")}</div>
      </div>
    );
  } else if (!open && answer && !answer.allowed) {
    gate = (
      <div className="gate" role="alert" data-testid="product-refused">
        <div className="gate-title">{t("productGate.refused")}</div>
        <div className="gate-text">{answer.reason}</div>
        <div className="gate-actions">
          <button type="button" className="button-primary" onClick={() => setAttempt((a) => a + 1)}>
            {t("productGate.recheck")}
          </button>
          <button type="button" className="button-secondary" onClick={() => void signOut().catch(() => undefined)}>
            {t("productGate.signOut")}
          </button>
        </div>
      </div>
    );
  }
  return (
    <>
      {gate}
      <div className="app-frame" hidden={!open}>
        {children}
      </div>
    </>
  );
}
