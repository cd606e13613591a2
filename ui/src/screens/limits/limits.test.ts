import { beforeEach, describe, expect, it } from "vitest";
import { Controller } from "../../controller.ts";
import type { NoticeKind } from "../../frame.ts";
import { defaultPolicy, type Policy } from "../../policy.ts";
import { DOWN, FakeCore, flush, LIMITS_STOPPED, loadPage, type Answer } from "../../../test/support.ts";
import {
  checkPolicy,
  idleSourceText,
  IdleSourceTexts,
  LimitsTexts,
  policyFromForm,
  quotaHint,
  quotaTooSmall,
  startLimits,
  type FormValues,
} from "./limits.ts";

const FORM: FormValues = {
  enabled: true,
  backend: "ollama",
  model: "lfm3",
  host: "",
  vram: "0",
  vramBad: false,
  quota: "0",
  quotaBad: false,
  idle: "0",
  idleBad: false,
  scheduled: false,
  start: "22:00",
  end: "06:00",
  days: [],
  autostart: false,
  pauseOnBattery: true,
};

describe("checking the form", () => {
  it.each<[string, Partial<FormValues>, string | undefined]>([
    ["the defaults", {}, undefined],
    ["an unknown backend", { backend: "docker" }, LimitsTexts.badBackend],
    ["empty numbers count as 0", { vram: "", quota: "", idle: "" }, undefined],
    ["100.5 MiB", { vram: "100.5" }, LimitsTexts.badVram],
    ["-1 MiB", { vram: "-1" }, LimitsTexts.badVram],
    ["a VRAM field the browser could not read", { vram: "", vramBad: true }, LimitsTexts.badVram],
    ["-1 GiB", { quota: "-1" }, LimitsTexts.badQuota],
    ["a storage field the browser could not read", { quota: "", quotaBad: true }, LimitsTexts.badQuota],
    ["2.5 idle minutes", { idle: "2.5" }, LimitsTexts.badIdle],
    ["an idle field the browser could not read", { idle: "", idleBad: true }, LimitsTexts.badIdle],
    ["ollama with a blank model", { model: "   " }, LimitsTexts.badModel],
    ["canned with no model", { backend: "canned", model: "" }, undefined],
    ["a host and port only", { host: "localhost:11434" }, LimitsTexts.badHost],
    ["a host without scheme", { host: "127.0.0.1:11434" }, LimitsTexts.badHost],
    ["an ftp address", { host: "ftp://h/" }, LimitsTexts.badHost],
    ["an https address", { host: " https://gpu.lan:11434 " }, undefined],
    ["22:00 to 22:00", { scheduled: true, start: "22:00", end: "22:00" }, LimitsTexts.sameTimes],
    ["a cleared time", { scheduled: true, start: "", end: "06:00" }, LimitsTexts.badTimes],
    ["24:00", { scheduled: true, start: "24:00" }, LimitsTexts.badTimes],
    ["a schedule with no day", { scheduled: true }, undefined],
    ["a cleared time without a schedule", { scheduled: false, start: "" }, undefined],
    ["first failing rule wins", { vram: "1.5", quota: "-1", model: "" }, LimitsTexts.badVram],
  ])("%s", (_name, change, message) => {
    expect(checkPolicy(policyFromForm({ ...FORM, ...change }))).toBe(message);
  });

  it("refuses days outside Monday to Sunday", () => {
    expect(checkPolicy({ ...defaultPolicy(), activeHours: { start: "01:00", end: "02:00", days: [0] } })).toBe(LimitsTexts.badDays);
  });
});

describe("the policy the form produces", () => {
  it.each<[string, Partial<FormValues>, Partial<Policy>]>([
    ["1.5 GiB in bytes", { quota: "1.5" }, { modelStorageQuotaBytes: 1610612736 }],
    ["0.5 GiB in bytes", { quota: "0.5" }, { modelStorageQuotaBytes: 536870912 }],
    ["a negative storage value as -1", { quota: "-2" }, { modelStorageQuotaBytes: -1 }],
    ["trimmed model and host", { model: " m ", host: " http://h:1 " }, { ollamaModel: "m", ollamaHost: "http://h:1" }],
    ["ticked Sun and Mon in order", { scheduled: true, days: [7, 1] }, { activeHours: { start: "22:00", end: "06:00", days: [1, 7] } }],
    ["no day ticked: no days", { scheduled: true, days: [] }, { activeHours: { start: "22:00", end: "06:00" } }],
    ["the sign-in preference as loaded", { autostart: true }, { autostart: true }],
    ["the battery rule cleared", { pauseOnBattery: false }, { pauseOnBattery: false }],
  ])("%s", (_name, change, expected) => {
    expect(policyFromForm({ ...FORM, ...change })).toMatchObject(expected);
  });

  it("omits empty members and keeps the order", () => {
    const policy = policyFromForm({ ...FORM, backend: "canned", model: "", host: " ", scheduled: false });
    expect(Object.keys(policy)).toEqual(["enabled", "backend", "vramBudgetMiB", "modelStorageQuotaBytes", "idleOnlyMinutes", "autostart", "pauseOnBattery"]);
  });
});

describe("the storage hint", () => {
  it.each([
    ["1", "Downloaded models may take up to 1 GiB."],
    ["0.5", "Downloaded models may take up to 0.5 GiB."],
    ["20", "Downloaded models may take up to 20 GiB."],
    ["1.234", "Downloaded models may take up to 1.23 GiB."],
    ["0", LimitsTexts.quotaZero],
    ["", LimitsTexts.quotaZero],
    ["-3", LimitsTexts.quotaZero],
  ])("%j GiB", (field, hint) => {
    expect(quotaHint(field)).toBe(hint);
    expect(hint).not.toMatch(/bytes/);
  });
});

describe("a storage limit too small for the default model", () => {
  it.each<[string, Partial<Policy>, boolean]>([
    ["0 with the default model: its hint says what 0 means", {}, false],
    ["2.5 GiB with the default model", { modelStorageQuotaBytes: 2.5 * 1024 ** 3 }, true],
    ["3 GiB with the default model", { modelStorageQuotaBytes: 3 * 1024 ** 3 }, false],
    ["0 with another model, whose size the page does not know", { ollamaModel: "other" }, false],
  ])("%s", (_name, change, small) => {
    expect(quotaTooSmall({ ...defaultPolicy(), ...change })).toBe(small);
  });
});

describe("where idle time comes from", () => {
  it.each<[string | null, string | null]>([
    ["gnome", "Idle time comes from GNOME."],
    ["logind", IdleSourceTexts["logind"] ?? ""],
    ["none", "no desktop session and no login manager found: idle time cannot be read here"],
    ["a-future-source", null],
    [null, null],
  ])("%s", (source, text) => {
    const limits = source === null ? null : { ...LIMITS_STOPPED, idle: { source, ms: null } };
    expect(idleSourceText(limits)).toBe(text);
  });
});

describe("the Limits screen", () => {
  let core: FakeCore;
  let notices: [NoticeKind, string][];
  const input = (id: string): HTMLInputElement => document.getElementById(id) as HTMLInputElement;
  const shown = (id: string): boolean => !(document.getElementById(id) as HTMLElement).hidden;

  function start(savedPolicy: Policy | null, answers: Record<string, Answer> = {}): Controller {
    core = new FakeCore({
      savePolicy: { ok: "/d/policy.json" },
      spawnSidecar: { ok: "sidecar-1" },
      killSidecar: { ok: null },
      sidecarStatus: { ok: DOWN },
      coreStatus: { ok: null },
      ...answers,
    });
    notices = [];
    const controller = new Controller({
      call: core.call,
      dataDir: "/d",
      savedPolicy,
      controlPlaneUrl: "",
      notify: (kind, text) => notices.push([kind, text]),
    });
    startLimits(controller);
    return controller;
  }

  beforeEach(loadPage);

  const saved: Policy = {
    enabled: true,
    backend: "llamacpp",
    vramBudgetMiB: 4096,
    modelStorageQuotaBytes: 1610612736,
    idleOnlyMinutes: 5,
    activeHours: { start: "21:30", end: "07:00", days: [2, 6] },
    autostart: true,
    pauseOnBattery: false,
  };

  it("fills the form from the saved limits", () => {
    start(saved);
    expect([input("policy-enabled").checked, input("policy-backend").value, input("policy-ollama-model").value]).toEqual([true, "llamacpp", ""]);
    expect([input("policy-vram").value, input("policy-quota").value, input("policy-idle").value]).toEqual(["4096", "1.5", "5"]);
    expect(document.getElementById("policy-quota-hint")?.textContent).toBe("Downloaded models may take up to 1.5 GiB.");
    expect([input("policy-active-enabled").checked, input("policy-active-start").value, input("policy-active-end").value]).toEqual([true, "21:30", "07:00"]);
    expect([...document.querySelectorAll<HTMLInputElement>(".policy-day")].filter((d) => d.checked).map((d) => d.value)).toEqual(["2", "6"]);
    expect([input("policy-autostart").checked, input("policy-autostart").disabled]).toEqual([true, false]);
    expect(input("policy-battery").checked).toBe(false);
    expect(shown("policy-first-run")).toBe(false);
    expect((document.getElementById("policy-active-fields") as HTMLFieldSetElement).disabled).toBe(false);
    const runnerParts = [...document.querySelectorAll<HTMLElement>("[data-backend]")].filter((p) => !p.hidden);
    expect(runnerParts.map((p) => p.dataset["backend"])).toEqual(["llamacpp"]);
  });

  it("fills the defaults and the first-run note when nothing is saved", () => {
    start(null);
    expect([input("policy-enabled").checked, input("policy-backend").value, input("policy-ollama-model").value, input("policy-ollama-host").value]).toEqual([
      false,
      "ollama",
      "lfm3",
      "http://127.0.0.1:11434",
    ]);
    expect(shown("policy-first-run")).toBe(true);
    expect([shown("policy-active-fields"), (document.getElementById("policy-active-fields") as HTMLFieldSetElement).disabled]).toEqual([false, true]);
    expect(document.getElementById("policy-quota-hint")?.textContent).toBe(LimitsTexts.quotaZero);
  });

  it("refills when another screen saves limits and the form has no edits", async () => {
    const controller = start(null);
    await controller.savePolicy({ ...defaultPolicy(), enabled: true });
    expect(input("policy-enabled").checked).toBe(true);
    expect(shown("policy-first-run")).toBe(false);
  });

  it("keeps the owner's unsaved edits when another screen saves limits", async () => {
    const controller = start(null);
    input("policy-vram").value = "2048";
    input("policy-vram").dispatchEvent(new Event("input", { bubbles: true }));
    await controller.savePolicy({ ...defaultPolicy(), enabled: true });
    expect(input("policy-vram").value).toBe("2048");
    expect(input("policy-enabled").checked).toBe(false);
    expect(shown("policy-first-run")).toBe(false);
  });

  it.each<[string, Policy | null, Record<string, Answer>, string, [NoticeKind, string][]]>([
    ["started", { ...defaultPolicy(), enabled: true }, {}, "Saved. The worker now follows these limits.", [["success", "Limits saved. The worker restarted with the new limits."]]],
    ["stopped", defaultPolicy(), {}, "Saved. Contribution is off.", [["info", "Contribution is off. Your limits were saved."]]],
    [
      "not started",
      { ...defaultPolicy(), enabled: true },
      { spawnSidecar: { error: { code: "NOT_IDLE", message: "m" } } },
      "Saved. The worker was not started — see the message above.",
      [["warning", "The worker was not started because this computer has not been idle for the time set in Limits."]],
    ],
  ])("saving: %s", async (_name, policy, answers, note, shownNotices) => {
    start(policy, answers);
    (document.getElementById("policy-form") as HTMLFormElement).requestSubmit();
    const save = document.getElementById("policy-save") as HTMLButtonElement;
    expect([save.disabled, save.textContent]).toEqual([true, "Saving…"]);
    await flush();
    expect([save.disabled, save.textContent]).toEqual([false, "Save limits"]);
    expect(document.getElementById("policy-save-note")?.textContent).toBe(note);
    expect(notices).toEqual(shownNotices);
  });

  it("a broken rule is shown and nothing is saved", async () => {
    start(null);
    input("policy-ollama-model").value = " ";
    (document.getElementById("policy-form") as HTMLFormElement).requestSubmit();
    await flush();
    expect(document.getElementById("policy-error")?.textContent).toBe(LimitsTexts.badModel);
    expect(shown("policy-error")).toBe(true);
    expect(core.count("savePolicy")).toBe(0);
    expect(notices).toEqual([]);
  });

  it("a storage limit too small for the model is saved only when the owner saves it again", async () => {
    start(null);
    input("policy-quota").value = "2";
    const form = document.getElementById("policy-form") as HTMLFormElement;
    form.requestSubmit();
    await flush();
    expect(document.getElementById("policy-error")?.textContent).toBe(LimitsTexts.quotaTooSmall("2"));
    expect(core.count("savePolicy")).toBe(0);
    form.requestSubmit();
    await flush();
    expect(core.argsOf("savePolicy")).toMatchObject([{ policy: { modelStorageQuotaBytes: 2 * 1024 ** 3 } }]);
    expect(shown("policy-error")).toBe(false);
  });

  it("names where idle time comes from once the core said, and writes the example times as the fields show them", async () => {
    const controller = start(null, { panelStatus: { ok: { status: DOWN, control: null, limits: LIMITS_STOPPED } } });
    expect(shown("policy-idle-source")).toBe(false);
    await controller.refreshStatus();
    expect(document.getElementById("policy-idle-source")?.textContent).toBe("Idle time comes from GNOME.");
    expect(shown("policy-idle-source")).toBe(true);
    const clock = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
    const example = `${clock.format(new Date(2000, 0, 1, 22))} to ${clock.format(new Date(2000, 0, 1, 6))}`;
    expect(document.getElementById("policy-days-hint")?.textContent).toContain(`(for example ${example})`);
  });

  it("a refused save shows the core's message and an error notice", async () => {
    start(null, { savePolicy: { error: { code: "POLICY_INVALID", message: "active hours: start and end are equal" } } });
    (document.getElementById("policy-form") as HTMLFormElement).requestSubmit();
    await flush();
    expect(document.getElementById("policy-error")?.textContent).toBe("active hours: start and end are equal");
    expect(notices).toEqual([["error", "Could not save or apply your limits."]]);
    expect((document.getElementById("policy-save") as HTMLButtonElement).textContent).toBe("Save limits");
  });
});
