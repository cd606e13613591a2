// Starting the page: read the data folder and saved limits, create the controller, start the screens, poll.

import type { Call } from "./api/client.ts";
import { Controller } from "./controller.ts";
import { failureText } from "./failure.ts";
import { drawStateChip, frameElements, NoticeLine, showBootError, TabStrip, type Notify } from "./frame.ts";
import { DEFAULT_CONTROL_PLANE_URL, type Policy } from "./policy.ts";
import { setText } from "./dom.ts";
import { shownState } from "./worker-state.ts";

export type ScreenStart = (controller: Controller) => void;

export const POLL_MS = 2000;

export const BootTexts = {
  legacyWallet:
    "ZELM could not copy your Ravilo wallet. Your existing wallet is still in use; do not uninstall Ravilo Worker until the copy succeeds.",
  legacyRetry: " Close Ravilo Worker and restart ZELM to retry.",
  walletFolderUnchecked: "The wallet folder could not be checked: ",
  limitsUnreadable: "Saved limits could not be read: ",
  addressUnread: "The ZELM server address could not be read, so the default is shown: ",
  addressNotMoved: "The ZELM server address this browser kept could not be used, so the app's address stays: ",
} as const;

/** The local-storage key under which earlier pages kept the control-plane address. */
export const CONTROL_PLANE_URL_KEY = "ravilo.worker.controlPlaneUrl";

export interface BootOptions {
  call: Call;
  screens: readonly ScreenStart[];
  storage?: () => Storage | null;
  pollMs?: number;
}

export interface Booted {
  controller: Controller;
  tabs: TabStrip;
  /** Ends the periodic status reads. */
  stopPolling: () => void;
}

function takeStoredAddress(storage: () => Storage | null): string | null {
  try {
    const store = storage();
    const text = store?.getItem(CONTROL_PLANE_URL_KEY) ?? null;
    store?.removeItem(CONTROL_PLANE_URL_KEY);
    return text;
  } catch {
    // Without local storage there is nothing to move.
    return null;
  }
}

/**
 * The control-plane address is the core's. One that an earlier page kept in this browser is moved into the core
 * once, when the core still has only the default, and taken out of the browser either way.
 */
async function controlPlaneAddress(call: Call, storage: () => Storage | null, notify: Notify): Promise<string> {
  const kept = await call("loadControlPlaneUrl");
  const local = takeStoredAddress(storage);
  if (local === null || local.trim() === "" || kept !== DEFAULT_CONTROL_PLANE_URL) return kept;
  try {
    return await call("saveControlPlaneUrl", { url: local });
  } catch (failure) {
    notify("warning", BootTexts.addressNotMoved + failureText(failure));
    return kept;
  }
}

const PAINT_WAIT_MS = 100;

/**
 * Lets the browser paint the frame and data folder before the screens start, so the owner sees the window's
 * content at once. Skipped while the page is hidden; never waits longer than PAINT_WAIT_MS.
 */
function paintOpportunity(): Promise<void> {
  if (document.visibilityState !== "visible" || typeof requestAnimationFrame !== "function") return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, PAINT_WAIT_MS);
    requestAnimationFrame(() => {
      // A frame's animation callbacks run before its paint; the next task runs after it.
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        clearTimeout(timer);
        resolve();
      };
      channel.port2.postMessage(null);
    });
  });
}

/** The promise's outcome as a value: a failure is handled at once, not left unhandled while earlier answers are awaited. */
function settled<T>(promise: Promise<T>): Promise<PromiseSettledResult<T>> {
  return promise.then(
    (value) => ({ status: "fulfilled", value }),
    (reason: unknown) => ({ status: "rejected", reason }),
  );
}

/** Boots the page; on a failure the boot-error line says why and undefined is answered. */
export async function boot(options: BootOptions): Promise<Booted | undefined> {
  try {
    return await bootSteps(options);
  } catch (failure) {
    showBootError(failureText(failure));
    return undefined;
  }
}

async function bootSteps(options: BootOptions): Promise<Booted> {
  const { call } = options;
  const storage = options.storage ?? (() => window.localStorage);
  const frame = frameElements();
  const notices = new NoticeLine(frame.notice);

  // The three reads are independent answers of the core, so they are asked at once and used in order.
  const folderPath = call("dataDir");
  const folderStatus = settled(call("dataDirStatus"));
  const loadedPolicy = settled(call("loadPolicy"));
  const address = settled(controlPlaneAddress(call, storage, notices.notify));

  let dataDir = await folderPath;
  setText(frame.dataDir, dataDir);

  const folder = await folderStatus;
  if (folder.status === "rejected") {
    notices.notify("warning", BootTexts.walletFolderUnchecked + failureText(folder.reason));
  } else {
    const { path, legacyFallback, warning } = folder.value;
    if (path !== undefined) {
      dataDir = path;
      setText(frame.dataDir, dataDir);
    }
    if (legacyFallback) {
      const note = warning?.trim() ?? "";
      notices.notifySticky("warning", BootTexts.legacyWallet + (note === "" ? BootTexts.legacyRetry : ` ${note}`));
    }
  }

  let savedPolicy: Policy | null = null;
  let policyUnreadable = false;
  const loaded = await loadedPolicy;
  if (loaded.status === "rejected") {
    policyUnreadable = true;
    notices.notify("warning", BootTexts.limitsUnreadable + failureText(loaded.reason));
  } else {
    savedPolicy = loaded.value.policy;
  }

  const url = await address;
  if (url.status === "rejected") notices.notify("warning", BootTexts.addressUnread + failureText(url.reason));

  await paintOpportunity();

  const controller = new Controller({
    call,
    dataDir,
    savedPolicy,
    policyUnreadable,
    controlPlaneUrl: url.status === "fulfilled" ? url.value : DEFAULT_CONTROL_PLANE_URL,
    notify: notices.notify,
  });
  const tabs = new TabStrip();
  for (const start of options.screens) start(controller);
  controller.subscribe((snapshot) => drawStateChip(frame.chip, shownState(snapshot)));
  tabs.select(savedPolicy === null ? "setup" : "status", false);

  await controller.refreshStatus();

  // The ticks read only while the page is visible; coming back into view reads at once.
  const readWhenVisible = (): void => {
    if (document.visibilityState === "visible") void controller.refreshStatus();
  };
  const timer = setInterval(readWhenVisible, options.pollMs ?? POLL_MS);
  document.addEventListener("visibilitychange", readWhenVisible);
  return {
    controller,
    tabs,
    stopPolling: () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", readWhenVisible);
    },
  };
}
