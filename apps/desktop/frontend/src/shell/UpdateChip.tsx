import { Badge, Tooltip } from "@mantine/core";
import { useEffect, useState } from "react";
import { BUILD_VERSION, CLOUD_ORIGIN, PRODUCT_ID } from "../config";
import { accessTokenForCall } from "../auth/session";
import { isDesktop, rawInvoke } from "../native/bridge";
import { chipText, updateChipFor, type ReleaseTrain, type UpdateChip as Chip } from "../api/updates";

const SIX_HOURS = 6 * 60 * 60 * 1000;

async function appVersion(): Promise<string> {
  if (!isDesktop()) return BUILD_VERSION;
  const version = await rawInvoke("plugin:app|version");
  return typeof version === "string" ? version : BUILD_VERSION;
}

async function check(): Promise<Chip | null> {
  const token = await accessTokenForCall();
  if (!token) return null;
  const response = await fetch(`${CLOUD_ORIGIN}/api/v1/platform/release-train/current?channel=stable`, {
    headers: { Authorization: `Bearer ${token}` },
    credentials: "include",
  });
  if (!response.ok) return null;
  return updateChipFor(await appVersion(), (await response.json()) as ReleaseTrain, PRODUCT_ID);
}

export function UpdateChip() {
  const [chip, setChip] = useState<Chip | null>(null);
  useEffect(() => {
    let live = true;
    const run = () =>
      check().then(
        (next) => live && setChip(next),
        () => live && setChip(null),
      );
    void run();
    const timer = setInterval(run, SIX_HOURS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  if (!chip) return null;
  return (
    <Tooltip label={`升级到 ${chip.version}`}>
      <Badge
        component="button"
        data-testid="update-chip"
        data-level={chip.level}
        title={`升级到 ${chip.version}`}
        color={chip.level === "forced" ? "red" : "orange"}
        variant="light"
        style={{ cursor: "pointer" }}
        onClick={() => location.assign(`vorlix-launcher://product/${PRODUCT_ID}?action=upgrade`)}
      >
        {chipText(chip)} {chip.version}
      </Badge>
    </Tooltip>
  );
}
