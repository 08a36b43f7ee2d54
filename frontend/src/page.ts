// Page-wide singletons: the hand-over of a scan's estimate and the chain of estimate calls.
import { bridge } from "./bridge";
import { CachedScanEstimate, EstimateChain } from "./estimates";

export const cachedScanEstimate = new CachedScanEstimate(() => bridge().abortScan());
export const estimateChain = new EstimateChain();
