// The credits screen (the "ZELM" tab): the wallet the worker reports and its ten newest events.

import type { WalletEvent } from "../../api/replies.ts";
import type { Controller, StatusSnapshot } from "../../controller.ts";
import { byId, drawWhenShown, setLongText, setShown, setText, textElement } from "../../dom.ts";
import { DASH, formatAmount, formatCredits, formatEventDate, parseDateTime } from "../../format.ts";
import { cut, MAX_LINE, visibleText } from "../../worker-text.ts";

export const CreditsTexts = {
  stopped: "Start the worker to sync your balance.",
  waiting: "Waiting for the first wallet sync…",
  noCredits: "No credits yet. Keep the worker running and complete a job.",
  noActivity: "No recent activity.",
  bonus: "Availability bonus",
  reward: "Job reward",
} as const;

export const RECENT_EVENTS = 10;
const STOPPED_STATES = new Set(["DOWN", "PAUSED", "ERROR"]);

export interface EventRow {
  /** What the event is: "Availability bonus" or "Job reward". */
  kind: string;
  /** The model a job reward was for, as the worker named it (controls made visible), or null. */
  model: string | null;
  date: string;
  amount: string;
}

export interface CreditsView {
  balance: string;
  today: string;
  lifetime: string;
  rows: EventRow[];
  empty: string;
  error: string | null;
}

function eventParts(event: WalletEvent): Pick<EventRow, "kind" | "model"> {
  if (event.kind === "uptime_bonus") return { kind: CreditsTexts.bonus, model: null };
  const model = event.modelKey;
  return { kind: CreditsTexts.reward, model: typeof model === "string" && model !== "" ? visibleText(model) : null };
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

export function creditsView(snapshot: StatusSnapshot): CreditsView {
  const status = snapshot.status;
  const error = typeof snapshot.error === "string" && snapshot.error !== "" ? visibleText(snapshot.error, { lines: true }) : null;
  const blank = { balance: DASH, today: DASH, lifetime: DASH, rows: [], error };
  if (status === null || STOPPED_STATES.has(status.state)) return { ...blank, empty: CreditsTexts.stopped };
  const wallet = status.wallet;
  if (wallet === undefined || wallet === null) return { ...blank, empty: CreditsTexts.waiting };
  const rows = recentEvents(wallet.recent).map((event) => ({
    ...eventParts(event),
    date: formatEventDate(event.createdAt),
    amount: formatAmount(event.amountUnits),
  }));
  let empty = "";
  if (rows.length === 0 && wallet.balanceUnits === 0) empty = CreditsTexts.noCredits;
  else if (rows.length === 0 && typeof wallet.balanceUnits === "number" && wallet.balanceUnits > 0)
    empty = CreditsTexts.noActivity;
  return {
    balance: formatCredits(wallet.balanceUnits),
    today: formatCredits(wallet.todayEarnedUnits),
    lifetime: formatCredits(wallet.lifetimeEarnedUnits),
    rows,
    empty,
    error,
  };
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

export function startCredits(controller: Controller): void {
  const panel = byId("panel-credits");
  const balance = byId("credits-balance");
  const today = byId("credits-today");
  const lifetime = byId("credits-lifetime");
  const list = byId("credits-list", HTMLUListElement);
  const empty = byId("credits-empty");
  const error = byId("credits-error");
  let drawnRows = "";

  const draw = (snapshot: StatusSnapshot): void => {
    const view = creditsView(snapshot);
    setText(balance, view.balance);
    setText(today, view.today);
    setText(lifetime, view.lifetime);
    // Rows are rebuilt only when they change, so a poll that brings nothing new touches nothing.
    const rowsKey = JSON.stringify(view.rows);
    if (rowsKey !== drawnRows) {
      list.replaceChildren(...view.rows.map(eventRow));
      drawnRows = rowsKey;
    }
    setShown(list, view.rows.length > 0);
    setText(empty, view.empty);
    setShown(empty, view.empty !== "");
    setLongText(error, view.error ?? "");
    setShown(error, view.error !== null);
  };
  controller.subscribe(drawWhenShown(panel, draw));
}
