import { Button, CloseButton, Group, Text } from "@mantine/core";
import { useEffect, useState, useSyncExternalStore } from "react";
import { useNavigate } from "react-router-dom";
import { isOnline, onRecovered, subscribeOnline } from "../api/online";
import { getItem, setItem } from "../storage";
import { useCompliance } from "../settings/compliance";

export function OfflineBanner() {
  const online = useSyncExternalStore(subscribeOnline, isOnline, isOnline);
  const [closed, setClosed] = useState(false);
  // Closed for this time away: the next time the cloud is lost, the banner shows again.
  useEffect(() => onRecovered(() => setClosed(false)), []);
  if (online || closed) return null;
  return (
    <div className="banner banner-offline" role="status" data-testid="offline-banner">
      <Group justify="space-between" wrap="nowrap">
        <Text size="sm">离线模式 — 数据可能不是最新的</Text>
        <CloseButton size="sm" onClick={() => setClosed(true)} aria-label="关闭" />
      </Group>
    </div>
  );
}

export function ComplianceBanner() {
  const { enabled } = useCompliance();
  const navigate = useNavigate();
  const [dismissed, setDismissed] = useState(() => getItem("session", "compliance_banner_dismissed") === "1");
  if (!enabled || dismissed) return null;
  return (
    <div className="banner banner-compliance" role="status" data-testid="compliance-banner">
      <Group justify="space-between" wrap="nowrap">
        <Text size="sm">合规模式已开启 — 所有账号使用合规直连代理，穿透功能暂停</Text>
        <Group gap="xs" wrap="nowrap">
          <Button size="xs" variant="white" onClick={() => navigate("/settings")}>
            前往设置
          </Button>
          <CloseButton
            size="sm"
            aria-label="关闭"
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
