// The queue of one Compress or Decompress screen. The ref always holds the latest list, so that the
// run loop reads the queue as it is after every wait, not as it was drawn.

import { useCallback, useRef, useState } from "react";
import { addPaths, type QueueItem } from "../../queue";

export type QueueUpdate = (fn: (q: QueueItem[]) => QueueItem[]) => void;

export function useQueue(mode: "compress" | "restore") {
  const [queue, setQueueState] = useState<QueueItem[]>([]);
  const queueRef = useRef<QueueItem[]>([]);
  const updateQueue: QueueUpdate = useCallback((fn) => {
    queueRef.current = fn(queueRef.current);
    setQueueState(queueRef.current);
  }, []);
  const add = useCallback((paths: string[]) => updateQueue((q) => addPaths(q, paths, mode)), [mode, updateQueue]);
  return { queue, queueRef, updateQueue, add };
}
