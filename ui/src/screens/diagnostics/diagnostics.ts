// The Diagnostics screen: creates the redacted support file, saves it (in the app's window the core writes it
// into the owner's downloads folder and says where; in a browser tab the browser downloads it), shows it in a
// read-only preview and copies the preview to the clipboard.

import { runsInWindow } from "../../api/access.ts";
import type { Controller } from "../../controller.ts";
import { buildDiagnostics, diagnosticsFileName, diagnosticsJson, DIAGNOSTICS_TYPE } from "./record.ts";
import { copyText, screenElements, setShown, setText } from "../../dom.ts";
import { failureText } from "../../failure.ts";
import "../screens.css";

export const DiagnosticsTexts = {
  build: "Create diagnostics file",
  collecting: "Collecting…",
  collectingStatus: "Collecting the latest log lines…",
  saved: (shown: string): string => `Saved to ${shown}. Review the preview before sharing it.`,
  downloaded: (name: string): string => `Downloaded ${name}. Review the preview before sharing it.`,
  createdNotice: "Diagnostics file created.",
  failed: "Could not create diagnostics: ",
  failedNotice: "Could not create the diagnostics file.",
  createFirst: "Create a diagnostics file first.",
  copied: "Copied to the clipboard.",
  copyBlocked: "Copying is blocked here. The text is selected — press Ctrl+C.",
  openFailed: "Could not open the folder: ",
} as const;

/**
 * How long the object address of a download stays valid. Web views may read the data only after the
 * click has returned, and the page cannot see when they did, so the address is released a while later.
 */
export const DOWNLOAD_ADDRESS_MS = 60_000;

/** Offers a text as a file download through a temporary object address. */
function offerDownload(text: string, name: string): void {
  const address = URL.createObjectURL(new Blob([text], { type: DIAGNOSTICS_TYPE }));
  setTimeout(() => URL.revokeObjectURL(address), DOWNLOAD_ADDRESS_MS);
  const link = document.createElement("a");
  link.href = address;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
}

export interface DiagnosticsOptions {
  /** True when the page runs in the app's window, where the core saves the file; a browser tab downloads it. */
  inWindow?: () => boolean;
}

export function startDiagnostics(controller: Controller, options: DiagnosticsOptions = {}): void {
  const inWindow = options.inWindow ?? runsInWindow;
  const el = screenElements("diagnostics", { button: ["build", "copy", "open"], element: ["status"], textarea: ["preview"] });

  el.build.addEventListener("click", () => {
    el.build.disabled = true;
    setText(el.build, DiagnosticsTexts.collecting);
    setText(el.status, DiagnosticsTexts.collectingStatus);
    setShown(el.open, false);
    void (async () => {
      try {
        const snapshot = controller.statusSnapshot;
        const now = new Date();
        const record = await buildDiagnostics({
          reads: controller,
          dataDir: controller.dataDir,
          status: snapshot.status,
          control: snapshot.control,
          now,
        });
        const text = diagnosticsJson(record);
        el.preview.value = text;
        const name = diagnosticsFileName(now);
        if (inWindow()) {
          const saved = await controller.saveDownload(name, text);
          setText(el.status, DiagnosticsTexts.saved(saved.shown));
          setShown(el.open, true);
        } else {
          offerDownload(text, name);
          setText(el.status, DiagnosticsTexts.downloaded(name));
        }
        controller.notify("success", DiagnosticsTexts.createdNotice);
      } catch (failure) {
        setText(el.status, DiagnosticsTexts.failed + failureText(failure));
        controller.notify("error", DiagnosticsTexts.failedNotice);
      } finally {
        el.build.disabled = false;
        setText(el.build, DiagnosticsTexts.build);
      }
    })();
  });

  el.copy.addEventListener("click", () => {
    const text = el.preview.value;
    if (text === "") {
      setText(el.status, DiagnosticsTexts.createFirst);
      return;
    }
    void (async () => {
      if (await copyText(text)) {
        setText(el.status, DiagnosticsTexts.copied);
        return;
      }
      el.preview.focus();
      el.preview.select();
      setText(el.status, DiagnosticsTexts.copyBlocked);
    })();
  });

  el.open.addEventListener("click", () => {
    void controller.openDownloads().catch((failure: unknown) => {
      setText(el.status, DiagnosticsTexts.openFailed + failureText(failure));
    });
  });
}
