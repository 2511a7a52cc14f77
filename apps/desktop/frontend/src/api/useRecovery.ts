// For a page that loads without the query cache: its failed load runs again once the
// cloud answers again.
import { useEffect, useRef } from "react";
import { onRecovered } from "./online";

export function useReloadOnRecovery(failed: boolean, reload: () => void): void {
  const state = useRef({ failed, reload });
  state.current = { failed, reload };
  useEffect(
    () =>
      onRecovered(() => {
        if (state.current.failed) state.current.reload();
      }),
    [],
  );
}
