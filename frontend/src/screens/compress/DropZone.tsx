// The empty queue's drop zone, and the overlay drawn while something is dragged over the screen.

import { FolderPlus } from "lucide-react";
import { createPortal } from "react-dom";

export function DropZone({ onBrowse }: { onBrowse: () => void }) {
  return (
    <div className="empty-drop">
      <FolderPlus size={32} color="var(--text-muted)" />
      <h3>Drop files or folders here</h3>
      <p className="secondary">They'll be listed here before anything changes</p>
      <button className="btn primary" onClick={onBrowse}>
        Browse Files & Folders
      </button>
    </div>
  );
}

export function DropOverlay({ restore }: { restore: boolean }) {
  return createPortal(
    <div className="drop-overlay" data-testid="drop-overlay">
      Drop to {restore ? "Decompress" : "Compress"}
    </div>,
    document.body,
  );
}
