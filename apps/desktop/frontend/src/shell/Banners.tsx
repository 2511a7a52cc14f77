import { Button, CloseButton, Group, Text } from "@mantine/core";
import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { isOnline, onRecovered, subscribeOnline } from "../api/online";
import { getItem, setItem } from "../storage";
import { useCompliance } from "../settings/compliance";

export function OfflineBanner() {
  const { t } = useTranslation("common");
  const online = useSyncExternalStore(subscribeOnline, isOnline, isOnline);
  const [closed, setClosed] = useState(false);
  // Closed for this time away: the next time the cloud is lost, the banner shows again.
  useEffect(() => onRecovered(() => setClosed(false)), []);
  if (online || closed) return null;
  return (
    <div className="banner banner-offline" role="status" data-testid="offline-banner">
      <Group justify="space-between" wrap="nowrap">
        <Text size="sm">{t("banners.offline")}</Text>
        <CloseButton size="sm" onClick={() => setClosed(true)} aria-label={t("banners.close")} />
      </Group>
    </div>
  );
}

export function ComplianceBanner() {
  const { t } = useTranslation("common");
  const { enabled } = useCompliance();
  const navigate = useNavigate();
  const [dismissed, setDismissed] = useState(() => getItem("session", "compliance_banner_dismissed") === "1");
  if (!enabled || dismissed) return null;
  return (
    <div className="banner banner-compliance" role="status" data-testid="compliance-banner">
      <Group justify="space-between" wrap="nowrap">
        <Text size="sm">{t("banners.compliance")}</Text>
        <Group gap="xs" wrap="nowrap">
          <Button size="xs" variant="white" onClick={() => navigate("/settings")}>
            {t("banners.openSettings")}
          </Button>
          <CloseButton
            size="sm"
            aria-label={t("banners.close")}
            onClick={() => {
              setItem("session", "compliance_banner_dismissed", "1");
              setDismissed(true);
            }}
          />
        </Group>
      </Group>
    </div>
  );
}
