// The Setup screen: checks the engine and model, starts and cancels the automatic setup, follows its
// progress once a second while it runs, and shows the command that installs a missing engine.

import type { SetupStatus } from "../../api/replies.ts";
import type { Controller } from "../../controller.ts";
import { byId, copyText, screenElements, setShown, setText } from "../../dom.ts";
import { failureText } from "../../failure.ts";
import { SetupTexts, setupView } from "./setup-view.ts";
import "../screens.css";

export const PROGRESS_MS = 1000;
/** Back-off of progress reads after a failed one: doubling from 2 s up to 30 s. */
export const RETRY_FIRST_MS = 2000;
export const RETRY_MAX_MS = 30000;

export function startSetup(controller: Controller): void {
  const el = screenElements("setup", {
    element: ["state", "message", "error", "install", "installCommand", "installStatus", "log", "progressText", "engine", "model", "path"],
    button: ["installCopy", "start", "cancel", "refresh", "continue"],
    progress: ["progress"],
  });
  const enrollTab = byId("tab-enroll");
  let timer: ReturnType<typeof setTimeout> | undefined;
  // Whether a drawing was made, and whether the last one was ready: completion is announced only on a change
  // seen on this page, never for what was already done when it loaded.
  let drawnOnce = false;
  let wasReady = false;
  let lastRunning = false;
  let enrolled = false;
  let retryMs = 0;
  // Answers are drawn only when newer than the last one drawn, so a slow reply never undoes a newer one.
  let issued = 0;
  let drawn = 0;

  const showError = (text: string | null): void => {
    setText(el.error, text ?? "");
    setShown(el.error, text !== null);
  };

  const arm = (ms: number): void => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      void readProgress();
    }, ms);
  };

  const draw = (status: SetupStatus): void => {
    const view = setupView(status, enrolled);
    setText(el.state, view.stateText);
    el.state.dataset["state"] = view.state;
    setText(el.message, view.message);
    showError(view.error);
    if (el.installCommand.textContent !== (view.install ?? "")) setText(el.installStatus, "");
    setText(el.installCommand, view.install ?? "");
    setShown(el.install, view.install !== null);
    setText(el.log, view.log === null ? "" : SetupTexts.log + view.log);
    setShown(el.log, view.log !== null);
    setText(el.engine, view.engine);
    setText(el.model, view.model);
    setText(el.path, view.path ?? "");
    setShown(el.path, view.path !== null);
    if (view.bar === null) {
      setShown(el.progress, false);
    } else {
      el.progress.max = view.bar.max;
      if (view.bar.value === null) el.progress.removeAttribute("value");
      else el.progress.value = view.bar.value;
      setShown(el.progress, true);
    }
    setText(el.progressText, view.progressText);
    setShown(el.start, view.startShown);
    setShown(el.cancel, view.cancelShown);
    el.refresh.disabled = view.refreshDisabled;
    setShown(el.continue, view.continueShown);
    if (view.ready && !wasReady && drawnOnce && !enrolled) controller.notify("success", SetupTexts.complete);
    drawnOnce = true;
    wasReady = view.ready;
    lastRunning = status.running;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    if (lastRunning) arm(PROGRESS_MS);
  };

  /** Reads a setup status and draws it unless a newer answer was drawn meanwhile. */
  const fetchAndDraw = async (read: () => Promise<SetupStatus>): Promise<void> => {
    const ticket = ++issued;
    const status = await read();
    if (ticket < drawn) return;
    drawn = ticket;
    draw(status);
  };

  const readProgress = async (): Promise<void> => {
    try {
      await fetchAndDraw(() => controller.setupProgress());
      retryMs = 0;
    } catch (failure) {
      // A failed read never strands the owner: keep trying with back-off, and offer Check again.
      showError(SetupTexts.readFailed + failureText(failure) + (lastRunning ? SetupTexts.retrying : ""));
      el.refresh.disabled = false;
      if (lastRunning) {
        retryMs = retryMs === 0 ? RETRY_FIRST_MS : Math.min(retryMs * 2, RETRY_MAX_MS);
        arm(retryMs);
      }
    }
  };

  const check = async (): Promise<void> => {
    el.refresh.disabled = true;
    try {
      await fetchAndDraw(() => controller.checkSetup());
    } catch (failure) {
      showError(SetupTexts.checkFailed + failureText(failure));
    } finally {
      // Enabled again unless the drawing just said a setup runs (its progress reads are in charge).
      el.refresh.disabled = lastRunning && retryMs === 0;
    }
  };

  el.refresh.addEventListener("click", () => void check());
  el.start.addEventListener("click", () => {
    el.start.disabled = true;
    showError(null);
    void (async () => {
      try {
        await controller.startSetup();
        await readProgress();
      } catch (failure) {
        showError(failureText(failure));
      } finally {
        el.start.disabled = false;
      }
    })();
  });
  el.cancel.addEventListener("click", () => {
    void (async () => {
      try {
        await controller.cancelSetup();
      } catch (failure) {
        showError(failureText(failure));
        el.refresh.disabled = false;
        return;
      }
      // Redraw at once so the owner sees the cancel being carried out.
      await readProgress();
    })();
  });
  el.installCopy.addEventListener("click", () => {
    const command = el.installCommand.textContent ?? "";
    void (async () => {
      if (await copyText(command)) {
        setText(el.installStatus, SetupTexts.copied);
        return;
      }
      getSelection()?.selectAllChildren(el.installCommand);
      setText(el.installStatus, SetupTexts.copyBlocked);
    })();
  });
  el.continue.addEventListener("click", () => enrollTab.click());
  // An enrolled computer is not led on to enrollment.
  controller.subscribe((snapshot) => {
    enrolled = snapshot.limits?.enrolled === true;
    setShown(el.continue, wasReady && !enrolled);
  });

  void check();
}
