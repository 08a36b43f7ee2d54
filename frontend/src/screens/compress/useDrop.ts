// Drops on the screen: the overlay while something is dragged over it, and the dropped items'
// paths. The shell's drop event and the page's own travel separately and in either order; some
// web views give the page's drop no file objects at all, or send the page no drop at all, and then
// the shell's paths are all there is.

import { useEffect, useState, type DragEvent } from "react";
import { bridge, type DroppedFile } from "../../bridge";

const DROP_WAIT_MS = 1000;
const DROP_POLL_MS = 50;
// How long before the page's drop the shell's may have come and still belong to it.
const SHELL_DROP_EARLY_MS = 1000;

function leftOutText(n: number): string | null {
  if (n === 0) return null;
  return n === 1
    ? "1 dropped item was left out because its location isn't known."
    : `${n} dropped items were left out because their location isn't known.`;
}

export function useDrop(add: (paths: string[]) => void) {
  const b = bridge();
  const [dragOver, setDragOver] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);

  // A drop that reached only the shell: its paths, and the overlay of a drag the page saw begin.
  useEffect(
    () =>
      b.onUnclaimedDrop((paths) => {
        setDragOver(false);
        add(paths);
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [add],
  );

  /** Polls `take` until it reports done or the wait is over, then calls `end`. */
  const poll = (take: () => boolean, end: () => void) => {
    if (take()) return end();
    const since = performance.now();
    const step = () => {
      if (take() || performance.now() - since >= DROP_WAIT_MS) end();
      else window.setTimeout(step, DROP_POLL_MS);
    };
    window.setTimeout(step, DROP_POLL_MS);
  };

  const dropFiles = (rest: DroppedFile[]) => {
    const take = () => {
      const paths: string[] = [];
      while (rest.length) {
        const p = b.getPathForFile(rest[0]);
        if (!p) break;
        paths.push(p);
        rest.shift();
      }
      if (paths.length) add(paths);
      return rest.length === 0;
    };
    poll(take, () => setNotice(leftOutText(rest.length)));
  };

  const dropWithoutFiles = () => {
    const since = performance.now() - SHELL_DROP_EARLY_MS;
    let added = false;
    const take = () => {
      const paths = b.takeDropPaths(since);
      if (paths.length) {
        add(paths);
        added = true;
      }
      return added;
    };
    poll(take, () => setNotice(added ? null : "Nothing was added: the drop carried no files or folders."));
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    b.notePageDrop();
    setDragOver(false);
    const files = Array.from(e.dataTransfer?.files ?? []) as unknown as DroppedFile[];
    if (files.length) dropFiles(files);
    else dropWithoutFiles();
  };

  const handlers = {
    onDragOver: (e: DragEvent) => {
      e.preventDefault();
      setDragOver(true);
    },
    onDragLeave: (e: DragEvent<HTMLElement>) => {
      // Leaving for one of the screen's own elements is not leaving the screen; leaving the
      // window (no related element) or for the sidebar is.
      const to = e.relatedTarget as Node | null;
      if (!to || !e.currentTarget.contains(to)) setDragOver(false);
    },
    onDrop,
  };
  return { dragOver, notice, handlers };
}
