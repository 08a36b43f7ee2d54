// Whether the action panel is out of view in the scrolling screen, so that its actions are shown
// in the bar docked below the screen instead.

import { useLayoutEffect, useRef, useState } from "react";

export function useDockedBar(dockable: boolean, queueLength: number) {
  const panelRef = useRef<HTMLDivElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const [docked, setDocked] = useState(false);
  useLayoutEffect(() => {
    const panel = panelRef.current;
    const scroller = panel?.closest(".screen") as HTMLElement | null;
    if (!panel || !scroller || !dockable) {
      setDocked(false);
      return;
    }
    const check = () => {
      const p = panel.getBoundingClientRect();
      const s = scroller.getBoundingClientRect();
      setDocked(p.top < s.top - 2 || p.bottom > s.bottom + 2);
    };
    check();
    scroller.addEventListener("scroll", check);
    window.addEventListener("resize", check);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(check) : null;
    ro?.observe(panel);
    ro?.observe(scroller);
    // Banners, the progress strip and rows above the panel move it without resizing it.
    if (rootRef.current) ro?.observe(rootRef.current);
    return () => {
      scroller.removeEventListener("scroll", check);
      window.removeEventListener("resize", check);
      ro?.disconnect();
    };
  }, [dockable, queueLength]);
  return { panelRef, rootRef, docked };
}
