import { Card, Loader, Stack, Text } from "@mantine/core";
import { useEffect, useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { OIDC_REDIRECT_URI } from "../config";
import { completeCallback } from "../auth/session";
import { userClaims } from "../auth/tokens";
import { getItem, removeItem } from "../storage";

export default function CallbackPage() {
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const [failed, setFailed] = useState(false);
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    const code = params.get("code");
    const state = params.get("state");
    const verifier = getItem("session", "oidc_code_verifier");
    const expected = getItem("session", "oidc_state");
    if (!code || !state || !verifier || expected !== state) {
      console.error("Invalid callback parameters");
      setFailed(true);
      return;
    }
    removeItem("session", "oidc_state");
    removeItem("session", "oidc_code_verifier");
    completeCallback(code, verifier, OIDC_REDIRECT_URI).then(
      () => {
        const orgs = userClaims()?.organizations;
        const only = Array.isArray(orgs) && orgs.length === 1 ? String((orgs[0] as { id?: unknown })?.id ?? orgs[0]) : null;
        navigate("/org-select", { replace: true, state: only ? { orgId: only } : undefined });
      },
      () => setFailed(true),
    );
  }, [params, navigate]);

  return (
    <div className="auth-page">
      <Card className="auth-card" withBorder radius="lg" padding="xl">
        <Stack align="center">{failed ? <Text c="red">Login failed. Please try again.</Text> : <Loader />}</Stack>
      </Card>
    </div>
  );
}
