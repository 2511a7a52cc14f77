// The files tab of a machine: a remote directory over SFTP, with crumbs, refresh,
// download, upload, delete and new folder. Names and server texts are shown as text.
import { ActionIcon, Alert, Anchor, Button, Group, Loader, Modal, Progress, Stack, Text, TextInput } from "@mantine/core";
import { IconFolderPlus, IconRefresh, IconUpload } from "@tabler/icons-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { crumbs, folderName, type Entry } from "./rules";
import { useFileActions, useRemoteDir } from "./useRemoteFiles";
import { VmFileTable } from "./VmFileTable";

export { savedPercent } from "./useRemoteFiles";

export function VmFiles({ vmId }: { vmId: string }) {
  const remote = useRemoteDir(vmId);
  const files = useFileActions(remote);
  const { dir, listing, list } = remote;
  const [deleting, setDeleting] = useState<Entry | null>(null);
  const [creating, setCreating] = useState(false);

  return (
    <Stack gap="sm" data-testid="vm-files" data-dir={dir}>
      <Group justify="space-between" wrap="nowrap">
        <Group gap={4} data-testid="vm-crumbs">
          {crumbs(dir).map((crumb, i) => (
            <Group key={crumb.path} gap={4} wrap="nowrap">
              {i > 1 && <Text c="dimmed">/</Text>}
              <Anchor component="button" type="button" onClick={() => void list(crumb.path)} data-testid="vm-crumb" data-path={crumb.path}>
                {crumb.label}
              </Anchor>
            </Group>
          ))}
        </Group>
        <Group gap="xs" wrap="nowrap">
          <ActionIcon variant="light" onClick={() => void list(dir)} aria-label="refresh" data-testid="vm-refresh">
            <IconRefresh size={16} />
          </ActionIcon>
          <ActionIcon variant="light" onClick={() => setCreating(true)} aria-label="new folder" data-testid="vm-mkdir">
            <IconFolderPlus size={16} />
          </ActionIcon>
          <ActionIcon variant="light" onClick={() => void files.upload()} aria-label="upload" data-testid="vm-upload">
            <IconUpload size={16} />
          </ActionIcon>
        </Group>
      </Group>
      <UploadProgress uploading={files.uploading} />
      {listing.state === "busy" && <Loader size="sm" data-testid="vm-files-busy" />}
      {listing.state === "error" && (
        <Alert color="red" data-testid="vm-files-error">
          <Text size="sm" style={{ whiteSpace: "pre-wrap" }}>
            {listing.text}
          </Text>
        </Alert>
      )}
      {listing.state === "shown" && (
        <VmFileTable dir={dir} entries={listing.entries} saving={files.saving} onOpen={(path) => void list(path)} onDownload={(entry) => void files.download(entry)} onDelete={setDeleting} />
      )}
      <DeleteDialog entry={deleting} onClose={() => setDeleting(null)} onDelete={(entry) => (setDeleting(null), void files.remove(entry))} />
      <NewFolderDialog opened={creating} onClose={() => setCreating(false)} onCreate={(name, onMade) => void files.mkdir(name, onMade)} />
    </Stack>
  );
}

/** One line per file being uploaded: its name and how much the machine has taken. */
function UploadProgress({ uploading }: { uploading: Record<string, number> }) {
  const { t } = useTranslation("cloud");
  return Object.entries(uploading).map(([name, percent]) => (
    <Stack key={name} gap={2} data-testid="vm-upload-progress" data-name={name} data-percent={percent}>
      <Text size="sm">{t("vmFiles.uploading", { name, percent })}</Text>
      <Progress value={percent} size="sm" transitionDuration={0} />
    </Stack>
  ));
}

function DeleteDialog({ entry, onClose, onDelete }: { entry: Entry | null; onClose: () => void; onDelete: (entry: Entry) => void }) {
  const { t } = useTranslation("cloud");
  return (
    <Modal opened={entry !== null} onClose={onClose} title={t("vmDetail.deleteConfirm")} data-testid="vm-delete-dialog">
      <Stack>
        <Text data-testid="vm-delete-name">{entry?.name}</Text>
        <Group justify="flex-end">
          <Button variant="default" onClick={onClose}>
            {t("vmDetail.cancel")}
          </Button>
          <Button color="red" onClick={() => entry && onDelete(entry)} data-testid="vm-delete-confirm">
            {t("vmDetail.delete")}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}

function NewFolderDialog({ opened, onClose, onCreate }: { opened: boolean; onClose: () => void; onCreate: (name: string, onMade: () => void) => void }) {
  const { t } = useTranslation("cloud");
  const [newName, setNewName] = useState("");
  const made = () => {
    onClose();
    setNewName("");
  };
  return (
    <Modal opened={opened} onClose={onClose} title={t("vmDetail.newFolder")}>
      <Stack>
        <TextInput label={t("vmDetail.newFolderName")} value={newName} onChange={(e) => setNewName(e.currentTarget.value)} data-testid="vm-mkdir-name" data-autofocus />
        <Group justify="flex-end">
          <Button onClick={() => onCreate(newName, made)} disabled={folderName(newName) === null} data-testid="vm-mkdir-confirm">
            {t("vmDetail.create")}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}
