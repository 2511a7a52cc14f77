import { Button, Card, Loader, Stack, Text, Title } from "@mantine/core";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Navigate, useLocation, useNavigate } from "react-router-dom";
import { refresh } from "../auth/session";
import { currentTokens, KEY_ORG, userClaims } from "../auth/tokens";
import { setItem } from "../storage";

interface Org {
  id: string;
  name: string;
  description?: string;
}

export function organisationsOf(claims: Record<string, unknown> | null): Org[] {
  const list = claims?.organization_data;
  if (!Array.isArray(list)) return [];
  return list
    .filter((o): o is Record<string, unknown> => o !== null && typeof o === "object")
    .map((o) => ({ id: String(o.id ?? ""), name: String(o.name ?? o.id ?? ""), description: typeof o.description === "string" ? o.description : undefined }))
    .filter((o) => o.id);
}

export default function OrgSelectPage() {
  const { t } = useTranslation("auth");
  const navigate = useNavigate();
  const location = useLocation();
  const passed = (location.state as { orgId?: string } | null)?.orgId;
  const [choosing, setChoosing] = useState<string | null>(null);
  const tookPassed = useRef(false);
  const orgs = organisationsOf(userClaims());

  const choose = async (id: string) => {
    setChoosing(id);
    try {
      await refresh(id);
      setItem("local", KEY_ORG, id);
      navigate("/", { replace: true });
    } catch {
      setChoosing(null);
    }
  };

  useEffect(() => {
    if (passed && !tookPassed.current) {
      tookPassed.current = true;
      void choose(passed);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [passed]);

  if (currentTokens()?.orgId) return <Navigate to="/" replace />;
  return (
    <div className="auth-page">
      <Card className="auth-card" withBorder radius="lg" padding="xl">
        <Stack>
          <Title order={3}>{t("orgSelect.title", { defaultValue: "选择组织" })}</Title>
          {choosing ? (
            <Stack align="center">
              <Loader size="sm" />
              <Text>{t("orgSelect.choosing")}</Text>
            </Stack>
          ) : orgs.length === 0 ? (
            <>
              <Text>{t("orgSelect.noOrgs", { defaultValue: "当前账号未加入任何组织" })}</Text>
              <Button onClick={() => navigate("/login")}>{t("orgSelect.backToLogin")}</Button>
            </>
          ) : (
            orgs.map((org) => (
              <Button key={org.id} variant="default" onClick={() => void choose(org.id)} data-testid={`org-${org.id}`}>
                {org.name}
              </Button>
            ))
          )}
        </Stack>
      </Card>
    </div>
  );
}
