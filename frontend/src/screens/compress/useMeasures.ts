// Measuring: every distinct queued path gets one record; paths that leave the queue cancel their
// measurement.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { bridge } from "../../bridge";
import { newMeasureId, type MeasureEntry, type QueueItem } from "../../queue";

type Measures = Map<string, MeasureEntry>;

export function useMeasures(queue: QueueItem[]) {
  const b = bridge();
  const [measures, setMeasuresState] = useState<Measures>(new Map());
  const measuresRef = useRef(measures);
  const updateMeasures = useCallback((fn: (m: Measures) => Measures) => {
    measuresRef.current = fn(measuresRef.current);
    setMeasuresState(measuresRef.current);
  }, []);
  // Per running measurement, its paths whose record has not arrived.
  const waiting = useRef(new Map<string, Set<string>>());

  const distinctPaths = useMemo(() => [...new Set(queue.map((i) => i.path))], [queue]);
  const pathsKey = JSON.stringify(distinctPaths);
  useEffect(() => {
    const queued = new Set(distinctPaths);
    updateMeasures((m) => {
      const next = new Map([...m].filter(([p]) => queued.has(p)));
      return next.size === m.size ? m : next;
    });
    for (const [id, set] of waiting.current) {
      if (![...set].some((p) => queued.has(p))) {
        waiting.current.delete(id);
        b.cancelMeasure(id).catch(() => {});
      }
    }
    const fresh = distinctPaths.filter((p) => !measuresRef.current.has(p));
    if (!fresh.length) return;
    const measureId = newMeasureId();
    const set = new Set(fresh);
    waiting.current.set(measureId, set);
    updateMeasures((m) => {
      const next = new Map(m);
      for (const p of fresh) next.set(p, { state: "measuring", measureId });
      return next;
    });
    const stillMeasuring = (p: string) => {
      const e = measuresRef.current.get(p);
      return e?.state === "measuring" && e.measureId === measureId;
    };
    b.measurePaths(measureId, fresh, (r: { path: string; bytes: number; files: number; status: string; message?: unknown }) => {
      set.delete(r.path);
      // A root the walk could not take (a relative path, say) ends "failed" on its own.
      if (stillMeasuring(r.path))
        updateMeasures((m) =>
          new Map(m).set(
            r.path,
            r.status === "failed"
              ? { state: "failed" }
              : {
                  state: "done",
                  path: r.path,
                  bytes: r.bytes,
                  files: r.files,
                  status: r.status,
                  // Why a root is not walked ("Not a file or folder."), where the record tells it.
                  ...(typeof r.message === "string" && r.message ? { message: r.message } : {}),
                },
          ),
        );
    })
      .catch((err) => console.error("Measure failed:", err))
      .finally(() => {
        waiting.current.delete(measureId);
        const failed = [...set].filter(stillMeasuring);
        if (failed.length)
          updateMeasures((m) => {
            const next = new Map(m);
            for (const p of failed) next.set(p, { state: "failed" });
            return next;
          });
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pathsKey]);
  useEffect(
    () => () => {
      for (const id of waiting.current.keys()) b.cancelMeasure(id).catch(() => {});
      waiting.current.clear();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  return { measures, distinctPaths };
}
