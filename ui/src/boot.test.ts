import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { boot, BootTexts, CONTROL_PLANE_URL_KEY, POLL_MS, type Booted } from "./boot.ts";
import { DEFAULT_CONTROL_PLANE_URL } from "./policy.ts";
import { SCREENS } from "./screens/index.ts";
import { DOWN, FakeCore, flush, loadPage, type Answer } from "../test/support.ts";

function core(answers: Record<string, Answer> = {}): FakeCore {
  return new FakeCore({
    dataDir: { ok: "/home/o/zelm" },
    dataDirStatus: { ok: { path: "/home/o/zelm", legacyFallback: false, warning: null } },
    loadPolicy: { ok: null },
    sidecarStatus: { ok: DOWN },
    coreStatus: { ok: null },
    loadControlPlaneUrl: { ok: DEFAULT_CONTROL_PLANE_URL },
    ...answers,
  });
}

/** A local storage holding at most the address, which records whether it was removed. */
function storageWith(value: string | null): () => Storage {
  const store = new Map(value === null ? [] : [[CONTROL_PLANE_URL_KEY, value]]);
  return () =>
    ({
      getItem: (key: string) => store.get(key) ?? null,
      removeItem: (key: string) => store.delete(key),
    }) as unknown as Storage;
}

let visibility: DocumentVisibilityState = "visible";
let booted: Booted | undefined;

beforeEach(() => {
  loadPage();
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
});
afterEach(() => {
  booted?.stopPolling();
  booted = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Boots under fake timers, letting the boot's wait for a paint run out. */
async function bootFaked(options: Parameters<typeof boot>[0]): Promise<Booted | undefined> {
  let done = false;
  const started = boot(options).finally(() => {
    done = true;
  });
  for (let ms = 0; ms < 1000 && !done; ms += 1) await vi.advanceTimersByTimeAsync(1);
  return started;
}

const text = (id: string): string | null | undefined => document.getElementById(id)?.textContent;
const selected = (): string[] =>
  [...document.querySelectorAll('[role="tab"][aria-selected="true"]')].map((tab) => tab.id);

describe("boot", () => {
  it.each<[string, Answer, string]>([
    ["no saved limits", { ok: null }, "tab-setup"],
    ["saved limits, even disabled", { ok: { enabled: false } }, "tab-status"],
    ["limits that could not be read", { error: { code: "POLICY_INVALID", message: "duplicate field `enabled`" } }, "tab-setup"],
  ])("%s opens %s", async (_name, loadPolicy, tab) => {
    booted = await boot({ call: core({ loadPolicy }).call, screens: SCREENS, storage: storageWith(null) });
    expect(selected()).toEqual([tab]);
  });

  it("limits that could not be read are kept apart from none saved, with a warning", async () => {
    const fake = core({ loadPolicy: { error: { code: "POLICY_INVALID", message: "duplicate field `enabled`" } } });
    booted = await boot({ call: fake.call, screens: SCREENS, storage: storageWith(null) });
    expect(text("notice")).toBe("Saved limits could not be read: duplicate field `enabled`");
    expect(booted?.controller.policy).toBeNull();
    expect(booted?.controller.policyIsUnreadable).toBe(true);
    expect(document.getElementById("policy-first-run")?.hidden).toBe(true);
    expect(document.getElementById("policy-unreadable")?.hidden).toBe(false);
  });

  it("the data folder status replaces the first path", async () => {
    const fake = core({ dataDirStatus: { ok: { path: "/legacy/Ravilo", legacyFallback: true, warning: "" } } });
    booted = await boot({ call: fake.call, screens: SCREENS, storage: storageWith(null) });
    expect(text("data-dir")).toBe("/legacy/Ravilo");
    expect(booted?.controller.dataDir).toBe("/legacy/Ravilo");
    expect(text("notice")).toBe(
      "ZELM could not copy your Ravilo wallet. Your existing wallet is still in use; do not uninstall Ravilo Worker until the copy succeeds. Close Ravilo Worker and restart ZELM to retry.",
    );
  });

  it.each<[string, string, string | null, Record<string, Answer>, string, string[], string | null]>([
    // name, the core's address, the browser's, answers, the address used, the addresses saved, the notice
    ["the core's address with nothing in the browser", "https://own.test", null, {}, "https://own.test", [], null],
    ["the browser's address moved once into a core that has the default", DEFAULT_CONTROL_PLANE_URL, "https://cp.test//", { saveControlPlaneUrl: { ok: "https://cp.test" } }, "https://cp.test", ["https://cp.test//"], null],
    ["a core that has its own address keeps it", "https://own.test", "https://cp.test", {}, "https://own.test", [], null],
    ["a blank browser address is dropped", DEFAULT_CONTROL_PLANE_URL, "   ", {}, DEFAULT_CONTROL_PLANE_URL, [], null],
    [
      "an address the core refuses is dropped with a warning",
      DEFAULT_CONTROL_PLANE_URL,
      "ftp://x",
      { saveControlPlaneUrl: { error: { code: "CONTROL_PLANE_INVALID", message: "not an http or https address" } } },
      DEFAULT_CONTROL_PLANE_URL,
      ["ftp://x"],
      BootTexts.addressNotMoved + "not an http or https address",
    ],
  ])("%s", async (_name, coreUrl, browserUrl, answers, used, saved, notice) => {
    const storage = storageWith(browserUrl);
    const fake = core({ loadControlPlaneUrl: { ok: coreUrl }, ...answers });
    booted = await boot({ call: fake.call, screens: SCREENS, storage });
    expect(booted?.controller.controlPlaneUrl).toBe(used);
    expect(fake.argsOf("saveControlPlaneUrl")).toEqual(saved.map((url) => ({ url })));
    expect(storage().getItem(CONTROL_PLANE_URL_KEY)).toBeNull();
    if (notice !== null) expect(text("notice")).toBe(notice);
  });

  it.each<[string, () => Storage | null]>([
    [
      "storage that fails",
      () => {
        throw new DOMException("denied", "SecurityError");
      },
    ],
    ["no storage", () => null],
  ])("%s: the core's address", async (_name, storage) => {
    booted = await boot({ call: core({ loadControlPlaneUrl: { ok: "https://own.test" } }).call, screens: SCREENS, storage });
    expect(booted?.controller.controlPlaneUrl).toBe("https://own.test");
  });

  it("an address the core cannot read gives the default and a warning", async () => {
    const fake = core({ loadControlPlaneUrl: { error: { code: "CONTROL_PLANE_INVALID", message: "control-plane.json unreadable" } } });
    booted = await boot({ call: fake.call, screens: SCREENS, storage: storageWith(null) });
    expect(booted?.controller.controlPlaneUrl).toBe(DEFAULT_CONTROL_PLANE_URL);
    expect(text("notice")).toBe(BootTexts.addressUnread + "control-plane.json unreadable");
  });

  it("asks for the data folder, its status and the saved limits at once, and shows the folder first", async () => {
    const fake = core({ loadPolicy: { ok: { enabled: true } } });
    fake.hold("dataDir");
    fake.hold("loadPolicy");
    const started = boot({ call: fake.call, screens: SCREENS, storage: storageWith(null) });
    await flush();
    expect(["dataDir", "dataDirStatus", "loadPolicy"].map((c) => fake.count(c as "dataDir"))).toEqual([1, 1, 1]);
    expect(text("data-dir")).toBe("Loading…");
    fake.settleOne("dataDir");
    await flush();
    // The folder is shown while the saved limits are still awaited.
    expect(text("data-dir")).toBe("/home/o/zelm");
    expect(selected()).toEqual(["tab-setup"]);
    fake.settleOne("loadPolicy");
    booted = await started;
    expect(selected()).toEqual(["tab-status"]);
  });

  it("a missing element ends the boot with the boot-error line and no polling", async () => {
    vi.useFakeTimers();
    document.getElementById("credits-lifetime")?.remove();
    const fake = core();
    booted = await bootFaked({ call: fake.call, screens: SCREENS, storage: storageWith(null) });
    expect(booted).toBeUndefined();
    expect(text("boot-error")).toBe("ZELM Worker could not start its screens: ZELM Worker UI is missing #credits-lifetime");
    expect(document.getElementById("boot-error")?.hidden).toBe(false);
    vi.advanceTimersByTime(POLL_MS * 5);
    expect(fake.count("panelStatus")).toBe(0);
  });
});

describe("polling", () => {
  it("reads every 2000 ms while visible, not while hidden, and at once when shown again", async () => {
    vi.useFakeTimers();
    const fake = core();
    booted = await bootFaked({ call: fake.call, screens: SCREENS, storage: storageWith(null) });
    expect(fake.count("panelStatus")).toBe(1);
    vi.advanceTimersByTime(POLL_MS - 1);
    expect(fake.count("panelStatus")).toBe(1);
    vi.advanceTimersByTime(1);
    await flush();
    expect(fake.count("panelStatus")).toBe(2);

    visibility = "hidden";
    document.dispatchEvent(new Event("visibilitychange"));
    vi.advanceTimersByTime(POLL_MS * 10);
    await flush();
    expect(fake.count("panelStatus")).toBe(2);

    visibility = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
    await flush();
    expect(fake.count("panelStatus")).toBe(3);
    vi.advanceTimersByTime(POLL_MS);
    await flush();
    expect(fake.count("panelStatus")).toBe(4);
  });

  it("ticks do not pile reads up behind a slow one", async () => {
    vi.useFakeTimers();
    const fake = core();
    booted = await bootFaked({ call: fake.call, screens: SCREENS, storage: storageWith(null) });
    fake.hold("panelStatus");
    vi.advanceTimersByTime(POLL_MS * 5);
    await flush();
    expect(fake.count("panelStatus")).toBe(2);
    fake.settleOne("panelStatus");
    await flush();
    // Exactly one follow-up for all the ticks that found a read in flight.
    expect(fake.count("panelStatus")).toBe(3);
  });
});

describe("frame elements", () => {
  it.each(["tab-chat", "panel-credits", "notice", "app-state-chip", "data-dir"])("a missing #%s stops the boot", async (id) => {
    document.getElementById(id)?.remove();
    booted = await boot({ call: core().call, screens: SCREENS, storage: storageWith(null) });
    expect(booted).toBeUndefined();
    expect(text("boot-error")).toBe(`ZELM Worker could not start its screens: ZELM Worker UI is missing #${id}`);
  });
});
