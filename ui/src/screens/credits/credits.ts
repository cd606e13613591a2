// The credits screen (the "ZELM" tab): the wallet the worker reports and its ten newest events. While the worker
// is stopped or has not synced yet, the last wallet it reported is shown with the time it was seen, kept in the
// page's local storage so that it outlasts a restart of the app.

import * as v from "valibot";
import { WALLET_SNAPSHOT, type WalletEvent, type WalletSnapshot } from "../../api/replies.ts";
import type { Controller, StatusSnapshot } from "../../controller.ts";
import { byId, drawWhenShown, screenElements, setLongText, setShown, setText, textElement } from "../../dom.ts";
import { DASH, formatAmount, formatClock, formatCredits, formatEventDate, parseDateTime } from "../../format.ts";
import { cut, MAX_LINE, visibleText } from "../../worker-text.ts";

export const CreditsTexts = {
  stopped: "Start the worker to sync your balance.",
  waiting: "Waiting for the first wallet sync…",
  noCredits: "No credits yet. Keep the worker running and complete a job.",
  noActivity: "No recent activity.",
  asOf: "as of ",
  reward: "Job reward",
  availabilityBonus: "Availability bonus",
  enrollmentBonus: "Enrollment bonus",
  bonus: "Bonus",
  other: "Other activity",
} as const;

/** The event kinds the worker reports, as the owner reads them. */
const EVENT_KINDS: Record<string, string | undefined> = {
  job_reward: CreditsTexts.reward,
  uptime_bonus: CreditsTexts.availabilityBonus,
  enrollment_bonus: CreditsTexts.enrollmentBonus,
};

/** Where the last wallet the worker reported is kept. */
export const LAST_WALLET_KEY = "zelm.worker.lastWallet";

export const RECENT_EVENTS = 10;
const STOPPED_STATES = new Set(["DOWN", "PAUSED", "ERROR"]);

export interface EventRow {
  /** What the event is: "Job reward", "Enrollment bonus", "Availability bonus", another bonus or other activity. */
  kind: string;
  /** The model a job reward was for, as the worker named it (controls made visible), or null. */
  model: string | null;
  date: string;
  amount: string;
}

export interface CreditsView {
  balance: string;
  /** "as of 14:02" when the figures are the last ones seen, not the worker's answer now; else empty. */
  asOf: string;
  today: string;
  lifetime: string;
  rows: EventRow[];
  empty: string;
  error: string | null;
}

/** The label of an event kind; a kind the page does not know is a bonus when it says so, else other activity. */
function kindLabel(kind: string | undefined): { label: string; bonus: boolean } {
  const known = kind === undefined || !Object.hasOwn(EVENT_KINDS, kind) ? undefined : EVENT_KINDS[kind];
  const bonus = kind !== undefined && /(^|_)bonus$/.test(kind);
  return { label: known ?? (bonus ? CreditsTexts.bonus : CreditsTexts.other), bonus };
}

/** An event's label; the model is named for what is not a bonus (a bonus is for no one job). */
function eventParts(event: WalletEvent): Pick<EventRow, "kind" | "model"> {
  const { label, bonus } = kindLabel(event.kind);
  const model = event.modelKey;
  return { kind: label, model: !bonus && typeof model === "string" && model !== "" ? visibleText(model) : null };
}

/** The label a row shows: its kind, and the model after a middle dot. */
export function rowLabel(row: Pick<EventRow, "kind" | "model">): string {
  return row.model === null ? row.kind : `${row.kind} · ${row.model}`;
}

export function eventLabel(event: WalletEvent): string {
  return rowLabel(eventParts(event));
}

/** The newest events first (times that do not parse last, ties in received order), at most ten. */
export function recentEvents(events: readonly WalletEvent[]): WalletEvent[] {
  return events
    .map((event, index) => ({ event, index, time: parseDateTime(event.createdAt) }))
    .sort((a, b) => {
      if (a.time === undefined || b.time === undefined) {
        return a.time === b.time ? a.index - b.index : a.time === undefined ? 1 : -1;
      }
      return b.time - a.time || a.index - b.index;
    })
    .slice(0, RECENT_EVENTS)
    .map((entry) => entry.event);
}

/** The last wallet the worker reported and when it was seen (ms since the epoch). */
export interface SeenWallet {
  wallet: WalletSnapshot;
  at: number;
}

/** The worker's wallet now, or null while it is stopped or has not synced. */
function liveWallet(snapshot: StatusSnapshot): WalletSnapshot | null {
  const status = snapshot.status;
  if (status === null || STOPPED_STATES.has(status.state)) return null;
  return status.wallet ?? null;
}

function walletFigures(wallet: WalletSnapshot): Pick<CreditsView, "balance" | "today" | "lifetime" | "rows"> {
  return {
    balance: formatCredits(wallet.balanceUnits),
    today: formatCredits(wallet.todayEarnedUnits),
    lifetime: formatCredits(wallet.lifetimeEarnedUnits),
    rows: recentEvents(wallet.recent).map((event) => ({
      ...eventParts(event),
      date: formatEventDate(event.createdAt),
      amount: formatAmount(event.amountUnits),
    })),
  };
}

/**
 * What the screen shows: the worker's wallet now; while it is stopped or waiting, the last one seen (`seen`)
 * with its time, today's figure only when it was seen today; dashes when none was ever seen.
 */
export function creditsView(snapshot: StatusSnapshot, seen: SeenWallet | null = null, now = Date.now()): CreditsView {
  const status = snapshot.status;
  const error = typeof snapshot.error === "string" && snapshot.error !== "" ? visibleText(snapshot.error, { lines: true }) : null;
  const wallet = liveWallet(snapshot);
  if (wallet === null) {
    const empty = status === null || STOPPED_STATES.has(status.state) ? CreditsTexts.stopped : CreditsTexts.waiting;
    if (seen === null) return { balance: DASH, asOf: "", today: DASH, lifetime: DASH, rows: [], empty, error };
    const sameDay = new Date(seen.at).toDateString() === new Date(now).toDateString();
    const figures = walletFigures(seen.wallet);
    return { ...figures, today: sameDay ? figures.today : DASH, asOf: CreditsTexts.asOf + formatClock(seen.at, now), empty, error };
  }
  const figures = walletFigures(wallet);
  let empty = "";
  if (figures.rows.length === 0 && wallet.balanceUnits === 0) empty = CreditsTexts.noCredits;
  else if (figures.rows.length === 0 && typeof wallet.balanceUnits === "number" && wallet.balanceUnits > 0)
    empty = CreditsTexts.noActivity;
  return { ...figures, asOf: "", empty, error };
}

/** Reads the kept wallet; anything that is not one counts as none. */
export function readSeenWallet(storage: Storage | null): SeenWallet | null {
  try {
    const kept: unknown = JSON.parse(storage?.getItem(LAST_WALLET_KEY) ?? "null");
    if (typeof kept !== "object" || kept === null) return null;
    const { wallet, at } = kept as Record<string, unknown>;
    const decoded = v.safeParse(WALLET_SNAPSHOT, wallet);
    return decoded.success && typeof at === "number" && Number.isFinite(at) ? { wallet: decoded.output, at } : null;
  } catch {
    return null;
  }
}

function eventRow(row: EventRow): HTMLLIElement {
  const item = document.createElement("li");
  item.className = "event";
  // The model's name is the worker's: isolated, so its direction cannot move the words around it.
  const label = textElement("span", "event-label", row.model === null ? row.kind : `${row.kind} · `);
  if (row.model !== null) label.append(textElement("bdi", "worker-text", cut(row.model, MAX_LINE)));
  label.title = rowLabel(row);
  item.append(
    label,
    textElement("span", "event-date", row.date),
    textElement("span", "event-amount", row.amount),
  );
  return item;
}

export function startCredits(controller: Controller, storage: () => Storage | null = () => window.localStorage): void {
  const panel = byId("panel-credits");
  const el = screenElements("credits", {
    element: ["balance", "asOf", "today", "lifetime", "empty", "error"],
    list: ["list"],
  });
  let drawnRows = "";
  let seen = readSeenWallet(safely(storage));
  let keptMinute = -1;

  const keep = (): void => {
    try {
      if (seen !== null) safely(storage)?.setItem(LAST_WALLET_KEY, JSON.stringify(seen));
    } catch {
      // Without local storage the last wallet lasts for this page load only.
    }
  };

  /**
   * Keeps the wallet the worker reports, whichever screen is shown. Storage is written once a minute at most
   * (a status poll every 2 s would otherwise write each time) and when the page goes away.
   */
  const remember = (snapshot: StatusSnapshot): void => {
    const wallet = liveWallet(snapshot);
    if (wallet === null) return;
    const at = Date.now();
    seen = { wallet, at };
    const minute = Math.floor(at / 60_000);
    if (minute === keptMinute) return;
    keptMinute = minute;
    keep();
  };
  window.addEventListener("pagehide", keep);

  const draw = (snapshot: StatusSnapshot): void => {
    const view = creditsView(snapshot, seen);
    setText(el.balance, view.balance);
    setText(el.asOf, view.asOf);
    setShown(el.asOf, view.asOf !== "");
    setText(el.today, view.today);
    setText(el.lifetime, view.lifetime);
    // Rows are rebuilt only when they change, so a poll that brings nothing new touches nothing.
    const rowsKey = JSON.stringify(view.rows);
    if (rowsKey !== drawnRows) {
      el.list.replaceChildren(...view.rows.map(eventRow));
      drawnRows = rowsKey;
    }
    setShown(el.list, view.rows.length > 0);
    setText(el.empty, view.empty);
    setShown(el.empty, view.empty !== "");
    setLongText(el.error, view.error ?? "");
    setShown(el.error, view.error !== null);
  };
  const drawShown = drawWhenShown(panel, draw);
  controller.subscribe((snapshot) => {
    remember(snapshot);
    drawShown(snapshot);
  });
}

function safely(storage: () => Storage | null): Storage | null {
  try {
    return storage();
  } catch {
    return null;
  }
}
