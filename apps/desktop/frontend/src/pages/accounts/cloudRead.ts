// A workbench card's read of the cloud: cached by key, read again by itself once the cloud
// answers again after a failure.
import { useQuery, type QueryKey } from "@tanstack/react-query";
import { useReloadOnRecovery } from "../../api/useRecovery";

export function useCloudRead<T>(key: QueryKey, read: () => Promise<T>, enabled = true) {
  const query = useQuery({ queryKey: key, queryFn: read, enabled, retry: false });
  useReloadOnRecovery(query.isError, () => void query.refetch());
  return query;
}
