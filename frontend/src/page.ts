// Page-wide singletons: the hand-over of a scan's estimate and the chain of estimate calls.
import { bridge } from "./bridge";
import { CachedScanEstimate, EstimateChain } from "./estimates";

export const cachedScanEstimate = new CachedScanEstimate(() => bridge().abortScan());
export const estimateChain = new EstimateChain();

/** The element below the scrolling screen that holds a screen's docked action bar. */
export const DOCK_SLOT_ID = "dock-slot";
