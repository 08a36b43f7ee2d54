// The Compress screen's estimate: a handed-over scan estimate while its key matches, else one
// estimate_levels request per settled change of the pending paths (after 250 ms of quiet).

import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { bridge } from "./bridge";
import {
  applyEstimateEvent,
  estimateKey,
  IDLE_ESTIMATE,
  LEVELS,
  LOADING_ESTIMATE,
  type LevelEstimateState,
} from "./estimates";
import { cachedScanEstimate, estimateChain } from "./page";

export const ESTIMATE_DEBOUNCE_MS = 250;

function useCached() {
  return useSyncExternalStore(
    (cb) => cachedScanEstimate.subscribe(cb),
    () => cachedScanEstimate.value,
  );
}

export function useLevelEstimate(pendingPaths: string[], recompress: boolean, wanted: boolean): LevelEstimateState {
  const key = wanted && pendingPaths.length > 0 ? estimateKey(pendingPaths, LEVELS, recompress) : "";
  const cached = useCached();
  const cacheMatches = key !== "" && cached?.key === key;
  const [own, setOwn] = useState<LevelEstimateState>(IDLE_ESTIMATE);
  const counter = useRef(0);

  useEffect(() => {
    const request = ++counter.current;
    if (key === "" || cacheMatches) {
      setOwn(IDLE_ESTIMATE);
      return;
    }
    if (cachedScanEstimate.value) cachedScanEstimate.drop();
    setOwn(LOADING_ESTIMATE);
    const [paths, levels, flag] = JSON.parse(key) as [string[], number[], boolean];
    let fired = false;
    const timer = window.setTimeout(() => {
      fired = true;
      estimateChain.append(() => {
        if (request !== counter.current) return;
        bridge()
          .estimateLevels(paths, levels, flag, (record) => {
            if (request === counter.current) setOwn((s) => applyEstimateEvent(s, record));
          })
          .catch((err) => {
            if (request !== counter.current) return;
            console.error("Estimate failed:", err);
            setOwn((s) => ({ ...s, status: "error" }));
          });
      });
    }, ESTIMATE_DEBOUNCE_MS);
    return () => {
      if (!fired) window.clearTimeout(timer);
      estimateChain.append(() => bridge().abortEstimate());
    };
  }, [key, cacheMatches]);

  return cacheMatches && cached ? cached.state : own;
}
