// Numbers, sizes, durations, credits and dates as the owner reads them, in "en-US".

import { GIB } from "./policy.ts";

export const DASH = "—";
/** What a value from outside that cannot be read shows. */
export const UNKNOWN = "unknown";

/** Makes a formatter on first use, so that loading the page does not wait for locale data it needs later. */
function lazy<T>(make: () => T): () => T {
  let made: T | undefined;
  return () => (made ??= make());
}

const grouping = lazy(() => new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 }));
const twoDecimals = lazy(() => new Intl.NumberFormat("en-US", { maximumFractionDigits: 2, useGrouping: false }));
const eventDate = lazy(
  () => new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric", year: "numeric", timeZone: "UTC" }),
);

/**
 * A whole number with en-US digit grouping. Every status poll groups a few numbers, so the exact integers are
 * grouped here directly, which costs a small part of what the locale formatter does; others go to it.
 */
function grouped(whole: number): string {
  if (!Number.isSafeInteger(whole)) return grouping().format(whole);
  return String(whole).replace(/\B(?=(?:\d{3})+$)/g, ",");
}

/** A whole count with digit grouping; anything that is not a finite number counts as 0. */
export function formatCount(value: unknown): string {
  return grouped(typeof value === "number" && Number.isFinite(value) ? Math.trunc(value) + 0 : 0);
}

/** Credit units truncated toward zero with digit grouping, or a dash when not a finite number. */
export function formatCredits(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return DASH;
  return grouped(Math.trunc(value) + 0);
}

/** A wallet amount with its sign: "+1,234", "-3", "+0". */
export function formatAmount(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return DASH;
  const magnitude = grouped(Math.trunc(Math.abs(value)));
  return value < 0 ? `-${magnitude}` : `+${magnitude}`;
}

export function formatUptime(ms: unknown): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return DASH;
  const seconds = Math.floor(ms / 1000);
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) {
    const rest = minutes % 60;
    return rest === 0 ? `${hours} h` : `${hours} h ${rest} min`;
  }
  const days = Math.floor(hours / 24);
  const rest = hours % 24;
  return rest === 0 ? `${days} d` : `${days} d ${rest} h`;
}

/** A download size: "0 MB", "2 MB", "3.25 GB". */
export function formatSize(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return "0 MB";
  const mib = bytes / 1048576;
  return mib >= 1024 ? `${(mib / 1024).toFixed(2)} GB` : `${Math.round(mib)} MB`;
}

/** A date, or a date and time with an optional zone, as the worker writes them: "2025-03-05T10:00:00Z". */
const DATE_TIME = /^\d{4}-\d{2}-\d{2}(?:T\d{2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?(?:Z|[+-]\d{2}:\d{2})?)?$/;

/** Parses a date-time text of that form; undefined when it is not one. */
export function parseDateTime(text: unknown): number | undefined {
  if (typeof text !== "string" || !DATE_TIME.test(text)) return undefined;
  const time = Date.parse(text);
  return Number.isNaN(time) ? undefined : time;
}

/** A wallet event's date, e.g. "Mar 5, 2025" (UTC); anything that is not a date shows as "unknown". */
export function formatEventDate(text: unknown): string {
  const time = parseDateTime(text);
  return time === undefined ? UNKNOWN : eventDate().format(time);
}

/** GiB as typed into a form, in whole bytes; not finite or not above 0 gives 0. */
export function gibToBytes(gib: number): number {
  return Number.isFinite(gib) && gib > 0 ? Math.round(gib * GIB) : 0;
}

/** Bytes shown as GiB with at most two decimals and no trailing zeros. */
export function bytesToGibText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0";
  return twoDecimals().format(Math.round((bytes / GIB) * 100) / 100);
}
