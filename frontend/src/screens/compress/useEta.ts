// The run's remaining time, from the overall bytes done; cleared by a new run and whenever the run
// freezes or thaws (paused, or waiting for space). Every progress report is a sample, also one
// that moved no bytes, so that the rate starts when the bytes start to move.

import { useEffect, useRef, useState } from "react";
import { etaStep, type EtaSample, type OverallProgress } from "../../queue";

export function useEta(runNumber: number, frozen: boolean, overall: OverallProgress, report: unknown): number | null {
  const samples = useRef<EtaSample[]>([]);
  const [eta, setEta] = useState<number | null>(null);
  useEffect(() => {
    samples.current = [];
    setEta(null);
  }, [runNumber, frozen]);
  useEffect(() => {
    if (frozen || overall.fraction === null || overall.totalBytes === null) return;
    const step = etaStep(samples.current, performance.now(), overall.doneBytes, overall.totalBytes);
    samples.current = step.samples;
    if (step.seconds !== null) setEta(step.seconds);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [overall.doneBytes, overall.totalBytes, report]);
  return eta;
}
