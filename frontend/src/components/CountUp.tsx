import { animate } from "motion";
import { useEffect, useRef, useState } from "react";
import { formatBytes } from "../format";

const easeOutCubic = (t: number) => 1 - (1 - t) ** 3;

/** A byte figure that moves to each new value over 700 ms, from the value on display. */
export function CountUpBytes({ value }: { value: number }) {
  const [shown, setShown] = useState(0);
  const current = useRef(0);
  useEffect(() => {
    const controls = animate(current.current, value, {
      duration: 0.7,
      ease: easeOutCubic,
      onUpdate: (v) => {
        current.current = v;
        setShown(v);
      },
    });
    return () => controls.stop();
  }, [value]);
  // Only space actually found is drawn as a success.
  return <span style={{ color: value > 0 ? "var(--success)" : "var(--text-secondary)" }}>{formatBytes(Math.round(shown))}</span>;
}
