// The enterprise's compliance mode as a switch (the compliance centre and the enterprise settings).
import { Switch } from "@mantine/core";
import { useTranslation } from "react-i18next";
import { useCompliance } from "../settings/compliance";

export function ComplianceSwitch() {
  const { t } = useTranslation("compliance");
  const { enabled, save } = useCompliance();
  return <Switch label={t("mode.label")} checked={enabled} onChange={(e) => void save(e.currentTarget.checked)} data-testid="compliance-switch" />;
}
