// The enterprise's compliance mode, read from and saved to the cloud.
import { createContext, useCallback, useContext, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { toast } from "../api/toast";
import { useAuth } from "../auth/useAuth";

interface Compliance {
  enabled: boolean;
  save: (on: boolean) => Promise<void>;
}

const ComplianceContext = createContext<Compliance>({ enabled: false, save: async () => {} });

export function complianceFrom(reply: unknown): boolean {
  const value = (reply ?? {}) as { complianceMode?: unknown; settings?: { complianceMode?: unknown } };
  if (typeof value.complianceMode === "boolean") return value.complianceMode;
  return value.settings?.complianceMode === true;
}

export function ComplianceProvider({ children }: { children: React.ReactNode }) {
  const { t } = useTranslation("compliance");
  const auth = useAuth();
  const [enabled, setEnabled] = useState(false);
  const orgId = auth.signedIn ? auth.orgId : null;

  useEffect(() => {
    if (!orgId) {
      setEnabled(false);
      return;
    }
    let live = true;
    api.get(`/enterprises/${encodeURIComponent(orgId)}`).then(
      (reply) => live && setEnabled(complianceFrom(reply)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [orgId]);

  const save = useCallback(
    async (on: boolean) => {
      if (!orgId) return;
      const before = enabled;
      setEnabled(on);
      try {
        await api.patch(`/enterprises/${encodeURIComponent(orgId)}/compliance-mode`, { complianceMode: on });
      } catch {
        setEnabled(before);
        toast(t("mode.saveFailed", { defaultValue: "合规模式保存失败" }), "error");
      }
    },
    [orgId, enabled, t],
  );

  return <ComplianceContext.Provider value={{ enabled, save }}>{children}</ComplianceContext.Provider>;
}

export const useCompliance = () => useContext(ComplianceContext);
