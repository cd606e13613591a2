// Numbers, sizes, durations, credits and dates as the owner reads them, in "en-US"; moments of the owner's day in
// the owner's own locale and time zone.

import { GIB } from "./policy.ts";

export const DASH = "—";
/** What a value from outside that cannot be read shows. */
export const UNKNOWN = "unknown";

/** Makes a formatter on first use, so that loading the page does not wait for locale data it needs later. */
export function lazy<T>(make: () => T): () => T {
  let made: T | undefined;
  return () => (made ??= make());
}

const grouping = lazy(() => new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 }));
const twoDecimals = lazy(() => new Intl.NumberFormat("en-US", { maximumFractionDigits: 2, useGrouping: false }));
const eventDate = lazy(
  () =>
    new Intl.DateTimeFormat("en-US", {
      month: "short",
      day: "numeric",
      year: "numeric",
      hour: "2-digit",
      minute: "2-digit",
      hourCycle: "h23",
    }),
);
const clockTime = lazy(() => new Intl.DateTimeFormat("en-US", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }));
const dayAndTime = lazy(
  () => new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }),
);

const clock = lazy(() => new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }));
const dayAndClock = lazy(
  () => new Intl.DateTimeFormat(undefined, { weekday: "short", hour: "2-digit", minute: "2-digit" }),
);

/** A moment in the owner's local time, hours as the time fields show them: "14:00" on the day of `now`, "Tue 14:00" on another day. */
export function formatMoment(ms: number, now: number = Date.now()): string {
  const sameDay = new Date(ms).toDateString() === new Date(now).toDateString();
  return (sameDay ? clock() : dayAndClock()).format(ms);
}

/** A time of day "HH:MM" (as the limits store it) in the owner's format; a text of another form as it is. */
export function formatTimeOfDay(text: string): string {
  const match = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (match === null) return text;
  return clock().format(new Date(2000, 0, 1, Number(match[1]), Number(match[2])));
}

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

/** Byte units, decimal: 1 kB is 1000 bytes, 1 MB 1000 kB, and so on. */
const BYTE_UNITS = ["kB", "MB", "GB", "TB"] as const;
/** From this unit on, two decimals; below it whole numbers. */
const DECIMALS_FROM = 2;

/**
 * A byte count in decimal units, labelled so (1 GB is 1,000,000,000 bytes): "0 MB", "950 kB", "12 MB",
 * "3.25 GB". Sizes of files and downloads are shown this way across the page.
 */
export function formatBytes(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return "0 MB";
  let unit = 0;
  let value = bytes / 1000;
  // Moves up while the value would be written as 1000 or more in its unit.
  while (unit < BYTE_UNITS.length - 1 && value >= (unit >= DECIMALS_FROM ? 999.995 : 999.5)) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toFixed(unit >= DECIMALS_FROM ? 2 : 0)} ${BYTE_UNITS[unit]}`;
}

/** A transfer speed in the same units: "12 MB/s". */
export function formatRate(bytesPerSecond: unknown): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

const TIME = { hour: "2-digit", minute: "2-digit", hourCycle: "h23" } as const;
const DATE = { month: "short", day: "numeric", year: "numeric" } as const;
const localTime = lazy(() => new Intl.DateTimeFormat("en-US", TIME));
const localDate = lazy(() => new Intl.DateTimeFormat("en-US", DATE));

/** True for a number that is a moment a date can hold. */
function isMoment(ms: unknown): ms is number {
  return typeof ms === "number" && Number.isFinite(ms) && Math.abs(ms) <= 8.64e15;
}

/**
 * A moment's time of day on this computer's clock, "14:02" ("unknown" when not a moment). `timeZone` names
 * another zone, for tests.
 */
export function formatLocalTime(ms: unknown, timeZone?: string): string {
  if (!isMoment(ms)) return UNKNOWN;
  return (timeZone === undefined ? localTime() : new Intl.DateTimeFormat("en-US", { ...TIME, timeZone })).format(ms);
}

/** A moment as date and time on this computer's clock: "Mar 5, 2025, 14:02"; "unknown" when not a moment. */
export function formatLocalDateTime(ms: unknown, timeZone?: string): string {
  if (!isMoment(ms)) return UNKNOWN;
  const date = timeZone === undefined ? localDate() : new Intl.DateTimeFormat("en-US", { ...DATE, timeZone });
  return `${date.format(ms)}, ${formatLocalTime(ms, timeZone)}`;
}

/** A date, or a date and time with an optional zone, as the worker writes them: "2025-03-05T10:00:00Z". */
const DATE_TIME = /^\d{4}-\d{2}-\d{2}(?:T\d{2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?(?:Z|[+-]\d{2}:\d{2})?)?$/;

/** Parses a date-time text of that form; undefined when it is not one. */
export function parseDateTime(text: unknown): number | undefined {
  if (typeof text !== "string" || !DATE_TIME.test(text)) return undefined;
  const time = Date.parse(text);
  return Number.isNaN(time) ? undefined : time;
}

/** A wallet event's date and time in local time, e.g. "Mar 5, 2025, 10:00"; anything that is not a date shows as "unknown". */
export function formatEventDate(text: unknown): string {
  const time = parseDateTime(text);
  return time === undefined ? UNKNOWN : eventDate().format(time);
}

/** A moment as the owner's clock shows it: "14:02" today, "Mar 4, 14:02" on another day (local time). */
export function formatClock(time: number, now: number): string {
  const day = (value: number) => new Date(value).toDateString();
  return day(time) === day(now) ? clockTime().format(time) : dayAndTime().format(time);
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
