// A modal layer: drawn over everything as the body's own child, it takes the keyboard focus when
// it opens, keeps Tab among its own controls, makes everything behind it inert (no clicks, no
// focus, no Enter on a hidden button) and gives the focus back when it closes.

import { useEffect, useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (e) => e.getClientRects().length > 0 && !e.closest("[inert]"),
  );
}

/**
 * Focuses `target` for a key press and marks it so that its ring shows: focus moved by script
 * after a mouse click would otherwise not be drawn. The mark goes with the focus.
 */
function showRing(target: HTMLElement) {
  target.setAttribute("data-focus-ring", "");
  target.addEventListener("blur", () => target.removeAttribute("data-focus-ring"), { once: true });
  target.focus({ preventScroll: true });
}

/**
 * Holds the keyboard inside `layer` while it is mounted. The focus starts on `initial`, else on
 * the element marked `data-modal-start`, else on the layer's dialog itself, so that Enter does
 * nothing until the user has chosen a control.
 */
export function useModalFocus(layer: RefObject<HTMLElement | null>, initial?: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const el = layer.current;
    if (!el) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // Only what this layer made inert is given back: a layer under it stays as it was.
    const madeInert: HTMLElement[] = [];
    for (const child of Array.from(document.body.children)) {
      if (child === el || !(child instanceof HTMLElement) || child.inert) continue;
      child.inert = true;
      madeInert.push(child);
    }
    const dialog = el.querySelector<HTMLElement>('[role="dialog"], [role="alertdialog"]') ?? el;
    if (dialog.tabIndex < 0 && !dialog.hasAttribute("tabindex")) dialog.tabIndex = -1;
    const start = initial?.current ?? el.querySelector<HTMLElement>("[data-modal-start]") ?? dialog;
    start.focus({ preventScroll: true });

    // A layer opened over this one makes it inert, and holds the keyboard itself until it closes.
    // WebKitGTK reports Shift+Tab with the key "Unidentified": the key's code tells it.
    const onKey = (e: KeyboardEvent) => {
      if ((e.key !== "Tab" && e.code !== "Tab") || el.inert) return;
      const list = focusables(el);
      e.preventDefault();
      if (!list.length) return dialog.focus({ preventScroll: true });
      const at = list.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at < 0 || at === list.length - 1 ? 0 : at + 1;
      showRing(list[next]);
    };
    // Focus that lands outside the layer anyway (the web view's own moves) is brought back.
    const onFocusIn = (e: FocusEvent) => {
      if (!el.inert && e.target instanceof Node && !el.contains(e.target)) dialog.focus({ preventScroll: true });
    };
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      document.removeEventListener("focusin", onFocusIn);
      for (const child of madeInert) child.inert = false;
      if (opener?.isConnected && !opener.closest("[inert]")) opener.focus({ preventScroll: true });
    };
    // The layer is set up once, when it opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}

/** The dimmed layer of a modal, drawn over the whole page. */
export function ModalLayer(props: {
  children: ReactNode;
  initialFocus?: RefObject<HTMLElement | null>;
  onBackdrop?: () => void;
  /** Closes the layer on Escape (while no layer over it holds the keyboard). */
  onEscape?: () => void;
  testId?: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useModalFocus(ref, props.initialFocus);
  const { onBackdrop, onEscape } = props;
  useEffect(() => {
    if (!onEscape) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || ref.current?.inert) return;
      e.preventDefault();
      onEscape();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onEscape]);
  return createPortal(
    <div
      className="overlay"
      ref={ref}
      data-testid={props.testId}
      onClick={onBackdrop ? (e) => e.target === e.currentTarget && onBackdrop() : undefined}
    >
      {props.children}
    </div>,
    document.body,
  );
}
