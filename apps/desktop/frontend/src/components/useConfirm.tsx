// A confirmation inside the page (a dialog of the page itself, so that it is answered the
// same way in the desktop window and in the browser): `ask` resolves true on confirm.
import { Button, Group, Modal, Stack, Text } from "@mantine/core";
import { useCallback, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

interface Pending {
  title: string;
  lines: string[];
  confirmLabel: string;
  danger: boolean;
}

export function useConfirm(): { ask: (p: { title: string; message: string; confirmLabel?: string; danger?: boolean }) => Promise<boolean>; dialog: ReactNode } {
  const { t } = useTranslation("common");
  const [pending, setPending] = useState<Pending | null>(null);
  const resolver = useRef<((ok: boolean) => void) | null>(null);
  const ask = useCallback((p: { title: string; message: string; confirmLabel?: string; danger?: boolean }) => {
    resolver.current?.(false);
    setPending({ title: p.title, lines: p.message.split("\n"), confirmLabel: p.confirmLabel ?? t("confirmDialog.ok"), danger: p.danger ?? true });
    return new Promise<boolean>((resolve) => {
      resolver.current = resolve;
    });
  }, [t]);
  const close = (ok: boolean) => {
    resolver.current?.(ok);
    resolver.current = null;
    setPending(null);
  };
  const dialog = pending ? (
    <Modal opened onClose={() => close(false)} title={pending.title}>
      <Stack gap="sm" data-testid="confirm-dialog">
        {pending.lines.map((line, i) => (
          <Text key={i} size="sm" data-testid="confirm-text">
            {line}
          </Text>
        ))}
        <Group justify="flex-end">
          <Button variant="default" onClick={() => close(false)} data-testid="confirm-cancel">
            {t("confirmDialog.cancel")}
          </Button>
          <Button color={pending.danger ? "red" : "blue"} onClick={() => close(true)} data-testid="confirm-ok">
            {pending.confirmLabel}
          </Button>
        </Group>
      </Stack>
    </Modal>
  ) : null;
  return { ask, dialog };
}
