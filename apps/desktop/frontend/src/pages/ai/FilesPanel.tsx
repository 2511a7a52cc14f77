// The workspace's files panel: a local folder as a tree, read through the shell's file
// plugin. Opening a file goes through the native core, which opens files under the shown
// folder only.
import { ActionIcon, Button, Group, Stack, Text } from "@mantine/core";
import { IconChevronDown, IconChevronRight, IconFile, IconFolder, IconRefresh } from "@tabler/icons-react";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { FILES_ROOT_KEY, displayPath, treeChildren, type DirEntry, type TreeEntry } from "../../ai/runtime";
import { rawInvoke } from "../../native/bridge";
import { failureText } from "../../wire/failure";
import { i18next } from "../../i18n";
import { getItem, setItem } from "../../storage";

/** The shell's number for the user's home directory. */
const HOME_DIRECTORY = 21;

async function listDir(path: string): Promise<TreeEntry[]> {
  const entries = (await rawInvoke("plugin:fs|read_dir", { path, options: {} })) as DirEntry[];
  return treeChildren(path, Array.isArray(entries) ? entries : []);
}

function TreeNode({ entry, root, depth, startOpen }: { entry: TreeEntry; root: string; depth: number; startOpen?: boolean }) {
  const [open, setOpen] = useState(!!startOpen);
  const [children, setChildren] = useState<TreeEntry[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    if (!open || children || !entry.isDirectory) return;
    let live = true;
    listDir(entry.path).then(
      (list) => live && setChildren(list),
      (error: unknown) => live && setFailure(failureText(error, i18next.t)),
    );
    return () => {
      live = false;
    };
  }, [open, children, entry]);

  const openFile = () => {
    rawInvoke("open_local_file", { root, path: entry.path }).catch((error: unknown) => console.warn("[FileTreeNode] open failed", error));
  };

  return (
    <div>
      <Group
        gap={4}
        wrap="nowrap"
        className="ai-tree-row"
        style={{ paddingLeft: depth * 12 }}
        draggable
        data-testid="tree-entry"
        data-path={entry.path}
        onDragStart={(event) => {
          event.dataTransfer.effectAllowed = "copy";
          event.dataTransfer.setData("text/plain", entry.path);
          event.dataTransfer.setData("text/uri-list", `file://${entry.path}`);
        }}
        onClick={() => entry.isDirectory && setOpen((o) => !o)}
        onDoubleClick={() => !entry.isDirectory && openFile()}
      >
        {entry.isDirectory ? open ? <IconChevronDown size={12} /> : <IconChevronRight size={12} /> : <span style={{ width: 12 }} />}
        {entry.isDirectory ? <IconFolder size={14} /> : <IconFile size={14} />}
        <Text size="sm" truncate>
          {entry.name}
        </Text>
      </Group>
      {open && failure && (
        <Text size="xs" c="red" style={{ paddingLeft: depth * 12 + 16 }} data-testid="tree-error">
          {failure}
        </Text>
      )}
      {open && children?.map((child) => <TreeNode key={child.path} entry={child} root={root} depth={depth + 1} />)}
    </div>
  );
}

export function FilesPanel() {
  const { t } = useTranslation("openclaw");
  const [home, setHome] = useState<string | null>(null);
  const [root, setRoot] = useState<string | null>(() => getItem("local", FILES_ROOT_KEY));
  const [generation, setGeneration] = useState(0);

  useEffect(() => {
    let live = true;
    rawInvoke("plugin:path|resolve_directory", { directory: HOME_DIRECTORY }).then(
      (dir) => {
        if (!live) return;
        const path = typeof dir === "string" ? dir : "/";
        setHome(path);
        setRoot((r) => r ?? path);
      },
      (error: unknown) => {
        console.warn("[FilesPanel] homeDir failed", error);
        if (live) setRoot((r) => r ?? "/");
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const chooseFolder = useCallback(async () => {
    try {
      const chosen = await rawInvoke("plugin:dialog|open", { options: { directory: true, multiple: false } });
      if (typeof chosen === "string" && chosen) {
        setRoot(chosen);
        setItem("local", FILES_ROOT_KEY, chosen);
        setGeneration((g) => g + 1);
      }
    } catch (error) {
      console.warn("[FilesPanel] open dialog failed", error);
    }
  }, []);

  return (
    <Stack gap={4} data-testid="files-panel">
      <Group gap={4} justify="space-between" wrap="nowrap">
        <Text size="xs" c="dimmed" truncate data-testid="files-root">
          {root ? displayPath(root, home) : "…"}
        </Text>
        <Group gap={2} wrap="nowrap">
          <Button size="compact-xs" variant="subtle" onClick={() => void chooseFolder()} data-testid="files-open-folder">
            {t("files.openFolder")}
          </Button>
          <ActionIcon size="sm" variant="subtle" aria-label={t("files.refresh")} onClick={() => setGeneration((g) => g + 1)} data-testid="files-refresh">
            <IconRefresh size={14} />
          </ActionIcon>
        </Group>
      </Group>
      {root && <TreeNode key={`${root}#${generation}`} entry={{ name: displayPath(root, home), path: root, isDirectory: true }} root={root} depth={0} startOpen />}
    </Stack>
  );
}
