// What every screen shares on the page: the notice line, the tab strip, the state chip and the boot-error line.

import { byId, setData, setLongText, setShown, setText } from "./dom.ts";
import { UNKNOWN } from "./format.ts";
import { visibleText } from "./worker-text.ts";
import type { StatusSnapshot } from "./controller.ts";

export type NoticeKind = "success" | "info" | "warning" | "error";
export type Notify = (kind: NoticeKind, text: string) => void;

export const NOTICE_HIDE_MS = 8000;

const STATE_LABELS: Record<string, string | undefined> = {
  DOWN: "Stopped",
  STARTING: "Starting…",
  PAUSED: "Paused",
  ERROR: "Error",
  IDLE: "Ready for work",
  RESERVED: "Assigned",
  LOADING: "Loading model",
  EXECUTING: "Working",
};

/** The form of a state name: a word of letters, digits, "_" or "-", at most 32 long. */
const STATE_FORM = /^[A-Za-z][A-Za-z0-9_-]{0,31}$/;

/**
 * The owner-facing label of a worker state; a state of that form the page does not know is shown unchanged,
 * and anything else as "unknown".
 */
export function stateLabel(state: string): string {
  if (Object.hasOwn(STATE_LABELS, state)) return STATE_LABELS[state] ?? state;
  return STATE_FORM.test(state) ? state : UNKNOWN;
}

/** The state as the style sheet sees it (data-state): the state itself, or "UNKNOWN" for one not of that form. */
export function stateStyle(state: string): string {
  return STATE_FORM.test(state) ? state : "UNKNOWN";
}

/** The state a snapshot shows: the status's own state, or "DOWN" without one. */
export function snapshotState(snapshot: StatusSnapshot): string {
  return snapshot.status?.state ?? "DOWN";
}

/** The one notice line: timed notices, error notices that stay, and the sticky line. */
export class NoticeLine {
  private hideTimer: ReturnType<typeof setTimeout> | undefined;
  private stickyText: string | undefined;

  constructor(private readonly element: HTMLElement) {}

  readonly notify: Notify = (kind, text) => {
    this.cancelTimer();
    if (this.stickyText !== undefined) {
      this.show(kind === "error" ? "error" : "warning", `${this.stickyText} ${text}`);
      return;
    }
    this.show(kind, text);
    if (kind !== "error") {
      this.hideTimer = setTimeout(() => {
        this.hideTimer = undefined;
        setShown(this.element, false);
      }, NOTICE_HIDE_MS);
    }
  };

  /** A line that stays for the rest of the page's life; later notices are appended to it. */
  readonly notifySticky: Notify = (kind, text) => {
    this.cancelTimer();
    this.stickyText = text;
    this.show(kind, text);
  };

  private show(kind: NoticeKind, text: string): void {
    setData(this.element, "kind", kind);
    // Failure texts may carry what the worker said.
    setLongText(this.element, visibleText(text, { lines: true }));
    setShown(this.element, true);
  }

  private cancelTimer(): void {
    if (this.hideTimer !== undefined) clearTimeout(this.hideTimer);
    this.hideTimer = undefined;
  }
}

/** The screens' names, in the order of their tabs; tab "tab-<name>" controls panel "panel-<name>". */
export const TAB_NAMES = ["setup", "enroll", "limits", "status", "chat", "credits", "diagnostics"] as const;

/** The tab strip: selection by name, clicks, and arrow/Home/End keys. */
export class TabStrip {
  private readonly tabs: HTMLElement[];
  private readonly panels: HTMLElement[];

  constructor() {
    this.tabs = TAB_NAMES.map((name) => byId(`tab-${name}`));
    this.panels = TAB_NAMES.map((name) => byId(`panel-${name}`));
    for (const tab of this.tabs) {
      tab.addEventListener("click", () => this.select(tab.id.slice("tab-".length), false));
      tab.addEventListener("keydown", (event) => this.onKey(event, tab));
    }
  }

  select(name: string, moveFocus: boolean): void {
    for (const tab of this.tabs) {
      const selected = tab.id === `tab-${name}`;
      tab.setAttribute("aria-selected", String(selected));
      tab.tabIndex = selected ? 0 : -1;
      if (selected && moveFocus) tab.focus();
    }
    for (const panel of this.panels) setShown(panel, panel.id === `panel-${name}`);
  }

  private onKey(event: KeyboardEvent, tab: HTMLElement): void {
    const index = this.tabs.indexOf(tab);
    const last = this.tabs.length - 1;
    let target: number;
    switch (event.key) {
      case "ArrowRight":
        target = index === last ? 0 : index + 1;
        break;
      case "ArrowLeft":
        target = index === 0 ? last : index - 1;
        break;
      case "Home":
        target = 0;
        break;
      case "End":
        target = last;
        break;
      default:
        return;
    }
    event.preventDefault();
    const next = this.tabs[target];
    if (next !== undefined) this.select(next.id.slice("tab-".length), true);
  }
}

/** Draws the header's state chip: the state shown for the snapshot (see `shownState`). */
export function drawStateChip(chip: HTMLElement, shown: { state: string; label: string }): void {
  setText(chip, shown.label);
  setData(chip, "state", shown.state);
  setShown(chip, true);
}

export const BOOT_ERROR_PREFIX = "ZELM Worker could not start its screens: ";

export function showBootError(text: string): void {
  const line = document.getElementById("boot-error");
  if (line === null) return;
  setText(line, BOOT_ERROR_PREFIX + text);
  setShown(line, true);
}

/**
 * Shows the short page for a browser tab that has no access key, or whose key the server refused, in place of
 * the screens.
 */
export function showAccessPage(): void {
  document.body.dataset["access"] = "none";
  const page = document.getElementById("access");
  if (page !== null) setShown(page, true);
}

export function frameElements(): { notice: HTMLElement; chip: HTMLElement; dataDir: HTMLElement } {
  return { notice: byId("notice"), chip: byId("app-state-chip"), dataDir: byId("data-dir") };
}
