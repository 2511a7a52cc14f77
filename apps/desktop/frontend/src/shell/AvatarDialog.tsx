// Changing the avatar: one of the preset pictures, or an image of the person's own, sent
// as a square PNG. Both answer the new address, which the shell shows at once.
import { Avatar, Button, FileButton, Group, Modal, SimpleGrid, Stack, Text, UnstyledButton } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { shellFetch } from "../api/client";
import { CLOUD_ORIGIN } from "../config";
import { FailureNotice } from "../components/FailureNotice";

/** The cloud's preset pictures. */
export const AVATAR_PRESETS = Array.from({ length: 8 }, (_, i) => `${CLOUD_ORIGIN}/static/avatars/preset-${i + 1}.png`);
/** Side of the uploaded picture, in pixels. */
const UPLOAD_SIDE = 256;

/** The chosen image as a square PNG (the middle of it), at most UPLOAD_SIDE on a side. */
async function squarePng(file: File): Promise<Blob> {
  const bitmap = await createImageBitmap(file);
  const side = Math.min(bitmap.width, bitmap.height);
  const out = Math.min(side, UPLOAD_SIDE);
  const canvas = document.createElement("canvas");
  canvas.width = out;
  canvas.height = out;
  canvas.getContext("2d")!.drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, out, out);
  bitmap.close();
  return new Promise((resolve, reject) => canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("PNG encoding failed"))), "image/png"));
}

export function AvatarDialog(props: { opened: boolean; current?: string; onClose: () => void; onChanged: (avatarUrl: string) => void }) {
  const { t } = useTranslation("common");
  const [chosen, setChosen] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<unknown>(null);

  const finish = (reply: { avatarUrl?: string } | undefined) => {
    if (reply?.avatarUrl) props.onChanged(reply.avatarUrl);
    setChosen(null);
    props.onClose();
  };
  const run = async (send: () => Promise<{ avatarUrl?: string } | undefined>) => {
    setBusy(true);
    setFailed(null);
    try {
      finish(await send());
    } catch (error) {
      setFailed(error);
    } finally {
      setBusy(false);
    }
  };
  const savePreset = () =>
    chosen &&
    run(() => shellFetch<{ avatarUrl?: string }>("/users/me/avatar/preset", { method: "POST", body: JSON.stringify({ presetUrl: chosen }) }));
  const upload = (file: File | null) =>
    file &&
    run(async () => {
      const form = new FormData();
      form.append("file", await squarePng(file), "avatar.png");
      return shellFetch<{ avatarUrl?: string }>("/users/me/avatar", { method: "POST", body: form });
    });

  return (
    <Modal opened={props.opened} onClose={props.onClose} title={t("avatar.title")} centered data-testid="avatar-dialog">
      <Stack>
        <Text size="sm" c="dimmed">
          {t("avatar.presets")}
        </Text>
        <SimpleGrid cols={4}>
          {AVATAR_PRESETS.map((url) => (
            <UnstyledButton
              key={url}
              onClick={() => setChosen(url)}
              data-testid="avatar-preset"
              data-url={url}
              aria-pressed={chosen === url}
              style={{ borderRadius: "50%", outline: chosen === url ? "3px solid var(--mantine-color-orange-5)" : "none" }}
            >
              <Avatar src={url} size={56} radius="xl" />
            </UnstyledButton>
          ))}
        </SimpleGrid>
        {failed !== null && <FailureNotice compact error={failed} what={t("avatar.saveWhat")} testId="avatar-error" />}
        <Group justify="space-between">
          <FileButton onChange={(file) => void upload(file)} accept="image/png,image/jpeg,image/webp,image/gif">
            {(button) => (
              <Button variant="default" loading={busy && chosen === null} {...button} data-testid="avatar-upload">
                {t("avatar.upload")}
              </Button>
            )}
          </FileButton>
          <Button disabled={!chosen} loading={busy && chosen !== null} onClick={() => void savePreset()} data-testid="avatar-save">
            {t("avatar.save")}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}
