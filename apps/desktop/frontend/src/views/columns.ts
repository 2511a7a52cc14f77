// Columns that several pages share.
import type { ColumnSpec } from "./rows";

/** Exit IPs, on the cloud page and in the IP pool. */
export const EXIT_IP_COLUMNS: ColumnSpec[] = ["ip", "status", "region", "provider", "vmName", "boundAccountCount", "createdAt"];
