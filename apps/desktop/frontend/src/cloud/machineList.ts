// The query key of the cloud machine list, which every creation makes stale.
export const MACHINE_LIST = ["resource", "/cloud-vms"];
