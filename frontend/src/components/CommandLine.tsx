// A command to type at a terminal: wrapped to the width it has, never cut off, selectable, with a
// button that copies it whole.

import { Copy } from "lucide-react";
import { Fragment, useRef, useState } from "react";

/** Copies through the clipboard interface where the page may use it, else through a selection. */
async function copyText(text: string, node: HTMLElement | null): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // A web view may refuse the interface outside a secure context; the selection still works.
  }
  if (!node) return false;
  const range = document.createRange();
  range.selectNodeContents(node);
  const sel = window.getSelection();
  sel?.removeAllRanges();
  sel?.addRange(range);
  return document.execCommand("copy");
}

export function CommandLine({ text }: { text: string }) {
  const code = useRef<HTMLElement>(null);
  const [copied, setCopied] = useState<boolean | null>(null);
  return (
    <div className="command-line">
      <code ref={code} className="selectable" data-testid="helper-command">
        {/* Each word a box of its own: the line breaks between words, never after the hyphen of an
            option, and inside a word only when the word alone is wider than the line. */}
        {text.split(" ").map((word, i) => (
          <Fragment key={i}>
            {i > 0 && " "}
            <span className="word">{word}</span>
          </Fragment>
        ))}
      </code>
      <button
        className="btn small"
        onClick={() => void copyText(text, code.current).then(setCopied, () => setCopied(false))}
      >
        <Copy size={14} /> {copied === null ? "Copy" : copied ? "Copied" : "Select and copy it"}
      </button>
    </div>
  );
}
