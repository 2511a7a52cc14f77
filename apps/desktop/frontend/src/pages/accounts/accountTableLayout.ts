// The account table's layout.
// Fixed widths: a row's buttons stay where they are whatever its state. The table fits the
// main column of the default 1280 x 800 window (960 px beside the rail and the side panel):
// the account's column (its name, platform and site, and tags) has what the fixed columns
// leave. Nothing is cut to fit: a long name, a tag, a sync state or a button's label in
// either language wraps onto another line of its row. Narrower, the table scrolls sideways
// and the actions column stays in sight at its right edge.
export const BUTTON_WIDTH = 96;
export const SIDE_BUTTON_WIDTH = 84;
const ACTIONS_WIDTH = BUTTON_WIDTH + 2 * SIDE_BUTTON_WIDTH + 28 + 3 * 6 + 20;
export const COLUMN_WIDTHS: (number | undefined)[] = [36, 36, undefined, 112, 128, 92, ACTIONS_WIDTH];
export const TABLE_MIN_WIDTH = COLUMN_WIDTHS.reduce<number>((sum, w) => sum + (w ?? 200), 0);
export const STICKY_ACTIONS = { position: "sticky", right: 0, zIndex: 1, background: "var(--mantine-color-body)" } as const;
/** A button or badge whose words wrap onto a second line rather than being cut. */
export const WRAPPING = {
  root: { height: "auto", minHeight: 26, paddingTop: 2, paddingBottom: 2 },
  label: { whiteSpace: "normal", overflow: "visible", textAlign: "center", lineHeight: 1.2, overflowWrap: "anywhere" },
} as const;
export const WRAPPING_BADGE = { root: { height: "auto", maxWidth: "100%" }, label: { whiteSpace: "normal", overflow: "visible", overflowWrap: "anywhere", lineHeight: 1.3 } } as const;
