import { ActionIcon, Button, Group, Stack, Switch, Text, Title } from "@mantine/core";
import { IconMinus, IconX } from "@tabler/icons-react";
import { useState } from "react";
import { useNavigate } from "react-router-dom";
import { isDesktop, rawInvoke } from "../native/bridge";
import { enterNormal, pinned, setPinned } from "../app/windowMode";

export default function CompactPage() {
  const navigate = useNavigate();
  const [pin, setPin] = useState(pinned);
  const leave = async (path: string) => {
    await enterNormal();
    navigate(path);
  };
  return (
    <div className="compact" data-testid="compact-page">
      <Group justify="space-between" className="compact-bar">
        <Title order={5}>Vorlix Seller</Title>
        <Group gap={4}>
          <Switch
            size="xs"
            label="置顶"
            checked={pin}
            onChange={(e) => {
              const on = e.currentTarget.checked;
              setPin(on);
              void setPinned(on);
            }}
          />
          {isDesktop() && (
            <>
              <ActionIcon variant="subtle" aria-label="最小化" onClick={() => void rawInvoke("plugin:window|minimize", { label: "main" })}>
                <IconMinus size={16} />
              </ActionIcon>
              <ActionIcon variant="subtle" aria-label="关闭" onClick={() => void rawInvoke("plugin:window|close", { label: "main" })}>
                <IconX size={16} />
              </ActionIcon>
            </>
          )}
        </Group>
      </Group>
      <Stack align="center" gap="xs" className="empty-state">
        <Text c="dimmed">暂无运行中的账号</Text>
      </Stack>
      <Button variant="light" data-testid="leave-compact" onClick={() => void leave("/accounts")}>
        打开完整窗口
      </Button>
    </div>
  );
}
