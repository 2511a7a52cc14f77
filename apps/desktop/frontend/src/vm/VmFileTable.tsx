// The files tab's table: a row per entry (".." first), directories opening on a click of
// their row, with each file's size, download progress, and download and delete.
import { ActionIcon, Anchor, Group, Table, Text } from "@mantine/core";
import { IconDownload, IconFile, IconFolder, IconTrash } from "@tabler/icons-react";
import { useTranslation } from "react-i18next";
import { joinPath, rowsFor, sizeText, type Entry } from "./rules";

interface TableProps {
  dir: string;
  entries: Entry[];
  saving: Record<string, number>;
  onOpen: (path: string) => void;
  onDownload: (entry: Entry) => void;
  onDelete: (entry: Entry) => void;
}

export function VmFileTable({ dir, entries, saving, onOpen, onDownload, onDelete }: TableProps) {
  return (
    <Table highlightOnHover data-testid="vm-file-table">
      <Table.Tbody>
        {rowsFor(dir, entries).map((entry, i) => (
          <Table.Tr
            key={`${i}:${entry.name}`}
            data-testid="vm-file-row"
            data-name={entry.name}
            data-dir={entry.is_dir ? "1" : "0"}
            // Directories (and "..") open wherever their row is clicked; files do not.
            onClick={entry.is_dir ? () => onOpen(joinPath(dir, entry.name)) : undefined}
            style={entry.is_dir ? { cursor: "pointer" } : undefined}
          >
            <Table.Td>
              {entry.is_dir ? (
                <Anchor component="button" type="button" data-testid="vm-open-dir">
                  <Group gap={6} wrap="nowrap">
                    <IconFolder size={16} />
                    <span data-testid="vm-file-name">{entry.name}</span>
                  </Group>
                </Anchor>
              ) : (
                <Group gap={6} wrap="nowrap">
                  <IconFile size={16} />
                  <span data-testid="vm-file-name">{entry.name}</span>
                </Group>
              )}
            </Table.Td>
            <Table.Td data-testid="vm-file-size">{sizeText(entry)}</Table.Td>
            <Table.Td>
              <EntryActions entry={entry} saving={saving} onDownload={onDownload} onDelete={onDelete} />
            </Table.Td>
          </Table.Tr>
        ))}
      </Table.Tbody>
    </Table>
  );
}

function EntryActions({ entry, saving, onDownload, onDelete }: { entry: Entry } & Pick<TableProps, "saving" | "onDownload" | "onDelete">) {
  const { t } = useTranslation("cloud");
  return (
    <Group gap={4} justify="flex-end" wrap="nowrap">
      {!entry.is_dir && entry.name in saving && (
        <Text size="xs" c="dimmed" data-testid="vm-download-progress">
          {t("vmDetail.downloading", { percent: saving[entry.name] })}
        </Text>
      )}
      {!entry.is_dir && !(entry.name in saving) && (
        <ActionIcon variant="subtle" onClick={(e: React.MouseEvent) => (e.stopPropagation(), onDownload(entry))} aria-label="download" data-testid="vm-download">
          <IconDownload size={16} />
        </ActionIcon>
      )}
      {entry.name !== ".." && (
        <ActionIcon variant="subtle" color="red" onClick={(e: React.MouseEvent) => (e.stopPropagation(), onDelete(entry))} aria-label="delete" data-testid="vm-delete">
          <IconTrash size={16} />
        </ActionIcon>
      )}
    </Group>
  );
}
