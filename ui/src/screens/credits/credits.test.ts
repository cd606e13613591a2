import { describe, expect, it, vi } from "vitest";
import type { StatusView, WalletEvent, WalletSnapshot } from "../../api/replies.ts";
import type { StatusSnapshot } from "../../controller.ts";
import { controllerOn, FakeCore, flush, loadPage } from "../../../test/support.ts";
import { creditsView, CreditsTexts, eventLabel, LAST_WALLET_KEY, readSeenWallet, recentEvents, startCredits } from "./credits.ts";

const wallet = (extra: Partial<WalletSnapshot> = {}): WalletSnapshot => ({
  balanceUnits: 0,
  todayEarnedUnits: 0,
  lifetimeEarnedUnits: 0,
  recent: [],
  ...extra,
});
const snap = (state: string | null, w?: WalletSnapshot | null, error: string | null = null): StatusSnapshot => ({
  status: state === null ? null : ({ state, jobsCompleted: 0, tokensProduced: 0, uptimeMs: 0, restarts: 0, ...(w === undefined ? {} : { wallet: w }) } as StatusView),
  control: null,
  limits: null,
  error,
});
const event = (id: string, createdAt: string, amountUnits = 1, extra: Partial<WalletEvent> = {}): WalletEvent => ({
  id,
  kind: "job_reward",
  amountUnits,
  createdAt,
  ...extra,
});

describe("credits view", () => {
  it.each<[string, StatusSnapshot, string]>([
    ["no status", snap(null), CreditsTexts.stopped],
    ["DOWN", snap("DOWN", wallet({ balanceUnits: 5 })), CreditsTexts.stopped],
    ["PAUSED with a wallet", snap("PAUSED", wallet({ balanceUnits: 5 })), CreditsTexts.stopped],
    ["ERROR", snap("ERROR"), CreditsTexts.stopped],
    ["IDLE without wallet", snap("IDLE"), CreditsTexts.waiting],
    ["IDLE with a null wallet", snap("IDLE", null), CreditsTexts.waiting],
  ])("%s shows dashes", (_name, snapshot, empty) => {
    expect(creditsView(snapshot)).toEqual({ balance: "—", asOf: "", today: "—", lifetime: "—", rows: [], empty, error: null });
  });

  it.each<[number, string]>([
    [0, CreditsTexts.noCredits],
    [5, CreditsTexts.noActivity],
    [-2, ""],
  ])("balance %j with no events", (balanceUnits, empty) => {
    expect(creditsView(snap("IDLE", wallet({ balanceUnits }))).empty).toBe(empty);
  });

  it("figures are truncated and grouped", () => {
    const shown = creditsView(snap("EXECUTING", wallet({ balanceUnits: 1234.9, todayEarnedUnits: -3.5, lifetimeEarnedUnits: 1234567 })));
    expect([shown.balance, shown.today, shown.lifetime]).toEqual(["1,234", "-3", "1,234,567"]);
  });

  it("the ten newest of twelve, unparseable dates last", () => {
    const recent = [
      event("bad", "not a date"),
      ...Array.from({ length: 11 }, (_, i) => event(`e${i}`, `2025-03-${String(i + 1).padStart(2, "0")}T10:00:00`, i)),
    ];
    const shown = creditsView(snap("IDLE", wallet({ balanceUnits: 9, recent })));
    expect(shown.rows.length).toBe(10);
    expect(shown.rows[0]).toEqual({ kind: "Job reward", model: null, date: "Mar 11, 2025, 10:00", amount: "+10" });
    expect(shown.rows.at(-1)?.date).toBe("Mar 2, 2025, 10:00");
    expect(shown.empty).toBe("");
    const withBadKept = recentEvents([event("bad", "not a date"), event("a", "2025-01-01T00:00:00Z")]);
    expect(withBadKept.map((e) => e.id)).toEqual(["a", "bad"]);
  });

  it("equal times keep the received order", () => {
    const t = "2025-03-05T10:00:00Z";
    expect(recentEvents([event("a", t), event("b", "2025-03-06T00:00:00Z"), event("c", t), event("x", "?"), event("y", "!")]).map((e) => e.id)).toEqual([
      "b",
      "a",
      "c",
      "x",
      "y",
    ]);
  });

  it("the snapshot error shows in every case", () => {
    expect(creditsView(snap(null, undefined, "Could not read the worker status: x")).error).toBe("Could not read the worker status: x");
    expect(creditsView(snap("IDLE", wallet(), "Could not read the worker status: y")).error).toBe("Could not read the worker status: y");
  });
});

describe("the last wallet seen", () => {
  const now = new Date(2026, 11, 13, 17, 30).getTime();
  const kept = { wallet: wallet({ balanceUnits: 1525, todayEarnedUnits: 75, lifetimeEarnedUnits: 1525, recent: [event("a", "2026-12-13T14:00:00", 25)] }), at: new Date(2026, 11, 13, 14, 2).getTime() };

  it.each<[string, StatusSnapshot, string]>([
    ["stopped", snap("DOWN"), CreditsTexts.stopped],
    ["paused or waiting for the limits", snap("PAUSED", wallet({ balanceUnits: 1 })), CreditsTexts.stopped],
    ["running, not synced yet", snap("IDLE"), CreditsTexts.waiting],
    ["no status read", snap(null), CreditsTexts.stopped],
  ])("%s: the last figures, as of when they were seen", (_name, snapshot, empty) => {
    expect(creditsView(snapshot, kept, now)).toEqual({
      balance: "1,525",
      asOf: "as of 14:02",
      today: "75",
      lifetime: "1,525",
      rows: [{ kind: "Job reward", model: null, date: "Dec 13, 2026, 14:00", amount: "+25" }],
      empty,
      error: null,
    });
  });

  it("seen on another day: the day is named and today's figure is not carried over", () => {
    const shown = creditsView(snap("DOWN"), kept, new Date(2026, 11, 14, 9, 0).getTime());
    expect([shown.balance, shown.asOf, shown.today]).toEqual(["1,525", "as of Dec 13, 14:02", "—"]);
  });

  it("a live wallet wins over the one kept", () => {
    expect(creditsView(snap("IDLE", wallet({ balanceUnits: 9 })), kept, now)).toMatchObject({ balance: "9", asOf: "" });
  });

  it.each<[string, string | null]>([
    ["nothing kept", null],
    ["not JSON", "{"],
    ["not an object", "5"],
    ["no time", JSON.stringify({ wallet: kept.wallet })],
    ["a time that is not a number", JSON.stringify({ wallet: kept.wallet, at: "14:02" })],
    ["a wallet that is not one", JSON.stringify({ wallet: [1], at: 5 })],
  ])("a kept wallet that cannot be read counts as none: %s", (_name, text) => {
    const storage = { getItem: () => text } as unknown as Storage;
    expect(readSeenWallet(storage)).toBeNull();
  });

  it("what is kept reads back", () => {
    const storage = { getItem: () => JSON.stringify(kept) } as unknown as Storage;
    expect(readSeenWallet(storage)).toEqual(kept);
  });
});

describe("event rows", () => {
  it.each<[Partial<WalletEvent>, string]>([
    [{ kind: "uptime_bonus", modelKey: "lfm3" }, "Availability bonus"],
    [{ kind: "enrollment_bonus" }, "Enrollment bonus"],
    [{ kind: "referral_bonus", modelKey: "lfm3" }, "Bonus"],
    [{ kind: "bonus" }, "Bonus"],
    [{}, "Other activity"],
    [{ kind: "toString" }, "Other activity"],
    [{ kind: "job_reward" }, "Job reward"],
    [{ kind: "job_reward", modelKey: "" }, "Job reward"],
    [{ kind: "job_reward", modelKey: null }, "Job reward"],
    [{ kind: "job_reward", modelKey: "lfm3" }, "Job reward · lfm3"],
    [{ kind: "refund", modelKey: "<b>x</b>" }, "Other activity · <b>x</b>"],
    [{ kind: "job_reward", modelKey: "lfm\u202e3gnp.exe" }, "Job reward · lfm[U+202E]3gnp.exe"],
  ])("%j", (e, label) => {
    expect(eventLabel(e)).toBe(label);
  });

  it.each<[number, string]>([
    [1234.9, "+1,234"],
    [-3, "-3"],
    [0, "+0"],
  ])("amount %j", (amountUnits, amount) => {
    expect(creditsView(snap("IDLE", wallet({ recent: [event("a", "2025-03-05T00:00:00Z", amountUnits)] }))).rows[0]?.amount).toBe(amount);
  });
});

describe("the credits screen keeps the last wallet", () => {
  const IDLE = { state: "IDLE", jobsCompleted: 0, tokensProduced: 0, uptimeMs: 0, restarts: 0, wallet: wallet({ balanceUnits: 700, lifetimeEarnedUnits: 700 }) };

  it("seen on any screen, shown with its time once the worker stops, and read back after a restart", async () => {
    loadPage();
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, value: string) => store.set(k, value) } as unknown as Storage;
    const core = new FakeCore({ sidecarStatus: { ok: IDLE } });
    const controller = controllerOn(core);
    const panel = document.getElementById("panel-credits") as HTMLElement;
    panel.hidden = true;
    startCredits(controller, () => storage);
    await controller.refreshStatus();
    expect(JSON.parse(store.get(LAST_WALLET_KEY) ?? "null")).toMatchObject({ wallet: { balanceUnits: 700 } });
    core.answers.sidecarStatus = { ok: { ...IDLE, state: "DOWN", wallet: undefined } };
    await controller.refreshStatus();
    panel.hidden = false;
    await flush();
    const text = (id: string) => document.getElementById(id)?.textContent;
    expect(text("credits-balance")).toBe("700");
    expect(text("credits-as-of")).toMatch(/^as of \d\d:\d\d$/);
    expect(document.getElementById("credits-as-of")?.hidden).toBe(false);

    loadPage();
    (document.getElementById("panel-credits") as HTMLElement).hidden = false;
    const again = controllerOn(new FakeCore({ sidecarStatus: { ok: { ...IDLE, state: "DOWN", wallet: undefined } } }));
    startCredits(again, () => storage);
    await again.refreshStatus();
    expect(text("credits-balance")).toBe("700");
  });

  it("storage is written once a minute at most, and the latest wallet when the page goes away", async () => {
    loadPage();
    vi.spyOn(Date, "now").mockReturnValue(new Date(2026, 11, 13, 14, 2, 10).getTime());
    let writes = 0;
    let kept = "";
    const storage = { getItem: () => null, setItem: (_k: string, value: string) => ((kept = value), (writes += 1)) } as unknown as Storage;
    const core = new FakeCore({ sidecarStatus: { ok: IDLE } });
    const controller = controllerOn(core);
    startCredits(controller, () => storage);
    await controller.refreshStatus();
    core.answers.sidecarStatus = { ok: { ...IDLE, wallet: wallet({ balanceUnits: 725 }) } };
    await controller.refreshStatus();
    expect(writes).toBe(1);
    expect(JSON.parse(kept)).toMatchObject({ wallet: { balanceUnits: 700 } });
    window.dispatchEvent(new Event("pagehide"));
    expect(JSON.parse(kept)).toMatchObject({ wallet: { balanceUnits: 725 } });
    vi.restoreAllMocks();
  });

  it("without local storage the page still works", async () => {
    loadPage();
    (document.getElementById("panel-credits") as HTMLElement).hidden = false;
    const controller = controllerOn(new FakeCore({ sidecarStatus: { ok: IDLE } }));
    startCredits(controller, () => {
      throw new Error("storage is off");
    });
    await controller.refreshStatus();
    expect(document.getElementById("credits-balance")?.textContent).toBe("700");
  });
});
