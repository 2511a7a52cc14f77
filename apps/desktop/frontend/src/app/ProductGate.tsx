// Whether the signed-in user may use this product, asked again on window focus and
// every 60 s. Drawn with the app's plain gate markup, before anything of the app shows.
import type { TFunction } from "i18next";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { API_BASE, PRODUCT_ID } from "../config";
import { apiErrorFrom, parseReplyText, type ApiError } from "../wire/errors";
import { failureDetail, failureWords, logFailure } from "../wire/failure";
import { accessTokenForCall, signOut } from "../auth/session";
import { organisationId } from "../auth/tokens";
import { useAuth } from "../auth/useAuth";
import { FailureDetails } from "../components/FailureDetails";

/**
 * A refusal: the cloud answered that this user may not use the product (with its reason,
 * if it gave one), or the check itself failed with an error reply.
 */
type Refusal = { kind: "notGranted"; reason: string | null } | { kind: "failed"; error: ApiError };
type Answer = { allowed: true } | { allowed: false; refusal: Refusal };
const answers = new Map<string, Answer>();

async function ask(): Promise<Answer> {
  const token = await accessTokenForCall();
  const headers: Record<string, string> = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  const org = organisationId();
  if (org) headers["X-Enterprise-Id"] = org;
  const response = await fetch(`${API_BASE}/platform/products/${PRODUCT_ID}/access`, { headers, credentials: "include" });
  const body = parseReplyText(await response.text().catch(() => ""));
  if (!response.ok) return { allowed: false, refusal: { kind: "failed", error: apiErrorFrom(response.status, response.statusText, body) } };
  const reply = (body !== null && typeof body === "object" ? body : {}) as { allowed?: unknown; reason?: unknown; message?: unknown };
  if (reply.allowed !== false) return { allowed: true };
  const reason = typeof reply.reason === "string" ? reply.reason : typeof reply.message === "string" ? reply.message : null;
  return { allowed: false, refusal: { kind: "notGranted", reason } };
}

/**
 * The refusal in the interface's words: what happened and what to do. A failed check speaks
 * by its kind; the cloud's own text (its reason, or the error reply) only behind the details.
 */
function refusalWords(refusal: Refusal, t: TFunction): { what: string; next: string; detail: string | null } {
  if (refusal.kind === "notGranted") {
    return { what: t("common:productGate.notGranted"), next: t("common:productGate.notGrantedNext"), detail: refusal.reason };
  }
  const words = failureWords(refusal.error, t, t("common:productGate.what"));
  logFailure(words, "product access");
  return { what: words.message, next: words.next, detail: failureDetail(refusal.error) };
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
  const refusal = answer && !answer.allowed ? answer.refusal : null;
  const refused = useMemo(() => (refusal ? refusalWords(refusal, t) : null), [refusal, t]);
  let gate: React.ReactNode = null;
  if (!open && !answer) {
    gate = (
      <div className="gate" role="status">
        <div className="gate-title">{t("productGate.checking")}</div>
        <div className="gate-text">{t("productGate.wait")}</div>
      </div>
    );
  } else if (!open && answer && !answer.allowed && refused) {
    gate = (
      <div className="gate" role="alert" data-testid="product-refused">
        <div className="gate-title">{t("productGate.refused")}</div>
        <div className="gate-text" data-testid="product-refused-what">
          {refused.what}
        </div>
        <div className="gate-text" data-testid="product-refused-next">
          {refused.next}
        </div>
        {refused.detail && <FailureDetails key={refused.detail} detail={refused.detail} testId="product-refused" />}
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
