// Native events with React's lifetimes: the listener goes when the screen goes.
import { useEffect, useRef } from "react";
import { listenNative } from "./bridge";

export function useNativeEvent<P>(event: string, handler: (payload: P) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let live = true;
    const off = listenNative<P>(event, (payload) => {
      if (live) latest.current(payload);
    });
    return () => {
      live = false;
      off();
    };
  }, [event]);
}
