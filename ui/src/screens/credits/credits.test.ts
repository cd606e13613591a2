import { describe, expect, it } from "vitest";
import type { StatusView, WalletEvent, WalletSnapshot } from "../../api/replies.ts";
import type { StatusSnapshot } from "../../controller.ts";
import { creditsView, CreditsTexts, eventLabel, recentEvents } from "./credits.ts";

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
    expect(creditsView(snapshot)).toEqual({ balance: "—", today: "—", lifetime: "—", rows: [], empty, error: null });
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
      ...Array.from({ length: 11 }, (_, i) => event(`e${i}`, `2025-03-${String(i + 1).padStart(2, "0")}T10:00:00Z`, i)),
    ];
    const shown = creditsView(snap("IDLE", wallet({ balanceUnits: 9, recent })));
    expect(shown.rows.length).toBe(10);
    expect(shown.rows[0]).toEqual({ kind: "Job reward", model: null, date: "Mar 11, 2025", amount: "+10" });
    expect(shown.rows.at(-1)?.date).toBe("Mar 2, 2025");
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

describe("event rows", () => {
  it.each<[Partial<WalletEvent>, string]>([
    [{ kind: "uptime_bonus", modelKey: "lfm3" }, "Availability bonus"],
    [{ kind: "job_reward" }, "Job reward"],
    [{ kind: "job_reward", modelKey: "" }, "Job reward"],
    [{ kind: "job_reward", modelKey: null }, "Job reward"],
    [{ kind: "job_reward", modelKey: "lfm3" }, "Job reward · lfm3"],
    [{ kind: "refund", modelKey: "<b>x</b>" }, "Job reward · <b>x</b>"],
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
