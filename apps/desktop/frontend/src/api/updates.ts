// The update chip: the app's version against the release train's "seller" component.
export interface ReleaseComponent {
  component?: string;
  componentType?: string;
  version?: string;
  minVersion?: string;
  enforcement?: string;
}

export interface ReleaseTrain {
  train?: string;
  components?: ReleaseComponent[];
}

export type ChipLevel = "forced" | "recommended" | "optional";

export interface UpdateChip {
  level: ChipLevel;
  version: string;
}

/** Three numbers, after dropping leading non-digits and anything from "+" or "-"; missing parts are 0. */
export function versionParts(version: string): [number, number, number] {
  const core = version.replace(/^[^0-9]*/, "").split(/[+-]/)[0] ?? "";
  const parts = core.split(".").map((p) => Number.parseInt(p, 10));
  const at = (i: number) => (Number.isFinite(parts[i]) ? (parts[i] as number) : 0);
  return [at(0), at(1), at(2)];
}

export function compareVersions(a: string, b: string): number {
  const x = versionParts(a);
  const y = versionParts(b);
  for (let i = 0; i < 3; i++) {
    if (x[i] !== y[i]) return (x[i] as number) < (y[i] as number) ? -1 : 1;
  }
  return 0;
}

/** The chip for `appVersion`, or null when the app is current (or the train has no seller build). */
export function updateChipFor(appVersion: string, train: ReleaseTrain | null | undefined, product = "seller"): UpdateChip | null {
  const component = train?.components?.find((c) => c.component === product && c.componentType !== "service");
  if (!component?.version) return null;
  if (compareVersions(appVersion, component.version) >= 0) return null;
  const forced =
    (component.minVersion !== undefined && compareVersions(appVersion, component.minVersion) < 0) ||
    component.enforcement === "forced";
  const level: ChipLevel = forced ? "forced" : component.enforcement === "recommended" ? "recommended" : "optional";
  return { level, version: component.version };
}

export function chipText(chip: UpdateChip): string {
  return chip.level === "forced" ? "升级必需" : "可升级";
}
