// The Limits screen: the owner's contribution limits, checked in the page, saved and applied at once.

import type { ApplyOutcome, Controller } from "../../controller.ts";
import { allOf, screenElements, setShown, setText } from "../../dom.ts";
import { failureText } from "../../failure.ts";
import type { LimitsStatus } from "../../api/replies.ts";
import { bytesToGibText, formatTimeOfDay, gibToBytes } from "../../format.ts";
import { defaultPolicy, isBackend, type ActiveHours, type Policy } from "../../policy.ts";

export const LimitsTexts = {
  badBackend: "Choose a supported backend.",
  badVram: "The VRAM budget must be a whole number of MiB (0 or more).",
  badQuota: "The model storage limit must be 0 bytes or more.",
  badIdle: "The idle time must be a whole number of minutes (0 or more).",
  badModel: "Enter the Ollama model to use, for example lfm3.",
  badHost: "The Ollama address must be a full http:// or https:// address.",
  badTimes: "Active hours must be valid times, for example 22:00.",
  sameTimes: "Active hours need a different start and end time (or turn the schedule off).",
  badDays: "Active days must be Monday through Sunday.",
  quotaZero: "0 means no model may be stored here, so no model can be downloaded. LFM3 needs about 3 GiB.",
  quotaSet: (gib: string) => `Downloaded models may take up to ${gib} GiB.`,
  quotaTooSmall: (gib: string) =>
    `A storage limit of ${gib} GiB is smaller than the LFM3 model (about 3 GiB), so the model cannot be downloaded. Press Save limits again to save it anyway.`,
  daysHint: (start: string, end: string) =>
    `Leave every day unchecked to allow all days. A window that ends after midnight (for example ${start} to ${end}) crosses into the next day.`,
  save: "Save limits",
  saving: "Saving…",
  saveFailed: "Could not save or apply your limits.",
} as const;

export const SAVE_NOTES: Record<ApplyOutcome, string> = {
  started: "Saved. The worker now follows these limits.",
  waiting: "Saved. The worker will start when your limits allow it.",
  stopped: "Saved. Contribution is off.",
  "not-started": "Saved. The worker was not started — see the message above.",
};

const DEFAULT_START = "22:00";
const DEFAULT_END = "06:00";
const TIME_OF_DAY = /^(?:[01]\d|2[0-3]):[0-5]\d$/;

/** What the form holds, as typed; numbers that the browser could not read are NaN. */
export interface FormValues {
  enabled: boolean;
  backend: string;
  model: string;
  host: string;
  vram: string;
  vramBad: boolean;
  quota: string;
  quotaBad: boolean;
  idle: string;
  idleBad: boolean;
  scheduled: boolean;
  start: string;
  end: string;
  days: number[];
  autostart: boolean;
  pauseOnBattery: boolean;
}

function fieldNumber(text: string, bad: boolean): number {
  if (bad) return Number.NaN;
  return text.trim() === "" ? 0 : Number(text);
}

/** The policy a form produces (members in the fixed order). */
export function policyFromForm(form: FormValues): Policy {
  const model = form.model.trim();
  const host = form.host.trim();
  const gib = fieldNumber(form.quota, form.quotaBad);
  const days = [...form.days].sort((a, b) => a - b);
  const hours: ActiveHours = { start: form.start, end: form.end, ...(days.length > 0 ? { days } : {}) };
  return {
    enabled: form.enabled,
    backend: form.backend,
    ...(model === "" ? {} : { ollamaModel: model }),
    ...(host === "" ? {} : { ollamaHost: host }),
    vramBudgetMiB: fieldNumber(form.vram, form.vramBad),
    modelStorageQuotaBytes: Number.isNaN(gib) || gib < 0 ? -1 : gibToBytes(gib),
    idleOnlyMinutes: fieldNumber(form.idle, form.idleBad),
    ...(form.scheduled ? { activeHours: hours } : {}),
    autostart: form.autostart,
    pauseOnBattery: form.pauseOnBattery,
  };
}

function isWholeNumber(value: number): boolean {
  return Number.isSafeInteger(value) && value >= 0;
}

function isWebAddress(text: string): boolean {
  try {
    const url = new URL(text);
    return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "";
  } catch {
    return false;
  }
}

/** The first rule the policy breaks, as its message; undefined when the policy may be saved. */
export function checkPolicy(policy: Policy): string | undefined {
  if (!isBackend(policy.backend)) return LimitsTexts.badBackend;
  if (!isWholeNumber(policy.vramBudgetMiB)) return LimitsTexts.badVram;
  if (!isWholeNumber(policy.modelStorageQuotaBytes)) return LimitsTexts.badQuota;
  if (!isWholeNumber(policy.idleOnlyMinutes)) return LimitsTexts.badIdle;
  if (policy.ollamaModel !== undefined ? policy.ollamaModel.trim() === "" : policy.backend === "ollama")
    return LimitsTexts.badModel;
  if (policy.ollamaHost !== undefined && !isWebAddress(policy.ollamaHost)) return LimitsTexts.badHost;
  const hours = policy.activeHours;
  if (hours !== undefined) {
    if (!TIME_OF_DAY.test(hours.start) || !TIME_OF_DAY.test(hours.end)) return LimitsTexts.badTimes;
    if (hours.start === hours.end) return LimitsTexts.sameTimes;
    if (hours.days !== undefined && !hours.days.every((day) => Number.isInteger(day) && day >= 1 && day <= 7))
      return LimitsTexts.badDays;
  }
  return undefined;
}

/** The storage hint for what the storage field holds, in the GiB the owner typed. */
export function quotaHint(fieldText: string): string {
  const gib = fieldText.trim() === "" ? 0 : Number(fieldText);
  return Number.isFinite(gib) && gib > 0 ? LimitsTexts.quotaSet(bytesToGibText(gibToBytes(gib))) : LimitsTexts.quotaZero;
}

/** The default model's download, rounded up: a storage limit below it cannot hold that model. */
const DEFAULT_MODEL = { tag: "lfm3", bytes: 3 * 1024 ** 3 } as const;

/** True when the limits run the default model with a storage limit set but too small for it (0 has its own hint). */
export function quotaTooSmall(policy: Policy): boolean {
  const quota = policy.modelStorageQuotaBytes;
  return policy.ollamaModel === DEFAULT_MODEL.tag && quota > 0 && quota < DEFAULT_MODEL.bytes;
}

export const IdleSourceTexts: Record<string, string | undefined> = {
  gnome: "Idle time comes from GNOME.",
  screensaver: "Idle time comes from your desktop's screen saver.",
  x11: "Idle time comes from the X11 display.",
  logind: "Idle time comes from the login manager (no desktop session is in use).",
  macos: "Idle time comes from macOS.",
  none: "no desktop session and no login manager found: idle time cannot be read here",
};

/** Where this computer's idle time comes from, or null before the core said or for a source the page does not know. */
export function idleSourceText(limits: LimitsStatus | null | undefined): string | null {
  const source = limits?.idle?.source;
  return source !== undefined && Object.hasOwn(IdleSourceTexts, source) ? (IdleSourceTexts[source] ?? null) : null;
}

export function startLimits(controller: Controller): void {
  const el = screenElements("policy", {
    form: ["form"],
    element: ["firstRun", "unreadable", "quotaHint", "idleSource", "daysHint", "error", "saveNote"],
    input: ["enabled", "ollamaModel", "ollamaHost", "vram", "quota", "idle", "activeEnabled", "activeStart", "activeEnd", "autostart", "battery"],
    select: ["backend"],
    fieldset: ["activeFields"],
    button: ["save"],
  });
  const days = allOf<HTMLInputElement>(".policy-day", el.form);
  const runnerParts = Array.from(el.form.querySelectorAll<HTMLElement>("[data-backend]"));

  // True while the form holds edits the owner has not saved.
  let edited = false;
  let saving = false;
  // The storage limit the owner was warned about; saving it again goes ahead.
  let warnedQuota: number | undefined;

  // The example in the owner's time format, as the time fields show it.
  setText(el.daysHint, LimitsTexts.daysHint(formatTimeOfDay(DEFAULT_START), formatTimeOfDay(DEFAULT_END)));
  controller.subscribe(({ limits }) => {
    const text = idleSourceText(limits);
    setText(el.idleSource, text ?? "");
    setShown(el.idleSource, text !== null);
  });

  const showRunnerParts = (): void => {
    for (const part of runnerParts) setShown(part, part.dataset["backend"] === el.backend.value);
  };
  const updateQuotaHint = (): void => setText(el.quotaHint, quotaHint(el.quota.validity.badInput ? "" : el.quota.value));
  const updateSchedule = (): void => {
    el.activeFields.disabled = !el.activeEnabled.checked;
    setShown(el.activeFields, el.activeEnabled.checked);
  };
  const showPolicyNotes = (): void => {
    setShown(el.firstRun, controller.policy === null && !controller.policyIsUnreadable);
    setShown(el.unreadable, controller.policyIsUnreadable);
  };

  const fill = (policy: Policy): void => {
    el.enabled.checked = policy.enabled;
    el.backend.value = policy.backend;
    el.ollamaModel.value = policy.ollamaModel ?? "";
    el.ollamaHost.value = policy.ollamaHost ?? "";
    el.vram.value = String(policy.vramBudgetMiB);
    el.idle.value = String(policy.idleOnlyMinutes);
    el.quota.value = bytesToGibText(policy.modelStorageQuotaBytes);
    el.activeEnabled.checked = policy.activeHours !== undefined;
    el.activeStart.value = policy.activeHours?.start ?? DEFAULT_START;
    el.activeEnd.value = policy.activeHours?.end ?? DEFAULT_END;
    for (const day of days) day.checked = policy.activeHours?.days?.includes(Number(day.value)) ?? false;
    el.autostart.checked = policy.autostart;
    el.battery.checked = policy.pauseOnBattery;
    showPolicyNotes();
    showRunnerParts();
    updateQuotaHint();
    updateSchedule();
    setShown(el.error, false);
    edited = false;
  };

  const readForm = (): FormValues => ({
    enabled: el.enabled.checked,
    backend: el.backend.value,
    model: el.ollamaModel.value,
    host: el.ollamaHost.value,
    vram: el.vram.value,
    vramBad: el.vram.validity.badInput,
    quota: el.quota.value,
    quotaBad: el.quota.validity.badInput,
    idle: el.idle.value,
    idleBad: el.idle.validity.badInput,
    scheduled: el.activeEnabled.checked,
    start: el.activeStart.value,
    end: el.activeEnd.value,
    days: days.filter((day) => day.checked).map((day) => Number(day.value)),
    autostart: el.autostart.checked,
    pauseOnBattery: el.battery.checked,
  });

  const showError = (text: string): void => {
    setText(el.error, text);
    setShown(el.error, true);
  };

  el.form.addEventListener("input", () => {
    edited = true;
  });
  el.form.addEventListener("change", () => {
    edited = true;
  });
  el.backend.addEventListener("change", showRunnerParts);
  el.quota.addEventListener("input", updateQuotaHint);
  el.activeEnabled.addEventListener("change", updateSchedule);

  el.form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (saving) return;
    const policy = policyFromForm(readForm());
    const broken = checkPolicy(policy);
    if (broken !== undefined) {
      showError(broken);
      return;
    }
    if (quotaTooSmall(policy) && warnedQuota !== policy.modelStorageQuotaBytes) {
      warnedQuota = policy.modelStorageQuotaBytes;
      showError(LimitsTexts.quotaTooSmall(bytesToGibText(policy.modelStorageQuotaBytes)));
      return;
    }
    warnedQuota = undefined;
    saving = true;
    el.save.disabled = true;
    setText(el.save, LimitsTexts.saving);
    setText(el.saveNote, "");
    setShown(el.error, false);
    void controller
      .applyPolicy(policy)
      .then(
        (outcome) => {
          fill(controller.policy ?? policy);
          setText(el.saveNote, SAVE_NOTES[outcome]);
        },
        (failure: unknown) => {
          showError(failureText(failure));
          controller.notify("error", LimitsTexts.saveFailed);
        },
      )
      .finally(() => {
        saving = false;
        el.save.disabled = false;
        setText(el.save, LimitsTexts.save);
      });
  });

  // Limits saved elsewhere (the Enroll screen) refill the form, unless the owner is editing it.
  controller.subscribePolicy((policy) => {
    if (saving) return;
    if (!edited && policy !== null) fill(policy);
    else showPolicyNotes();
  });

  fill(controller.policy ?? defaultPolicy());
}
