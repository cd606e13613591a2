// The Diagnostics screen: creates the redacted support file, offers it as a download, shows it in a
// read-only preview and copies the preview to the clipboard.

import type { Controller } from "../../controller.ts";
import { buildDiagnostics, diagnosticsFileName, diagnosticsJson, DIAGNOSTICS_TYPE } from "./record.ts";
import { byId, setText } from "../../dom.ts";
import { failureText } from "../../failure.ts";
import "../screens.css";

export const DiagnosticsTexts = {
  build: "Create diagnostics file",
  collecting: "Collecting…",
  collectingStatus: "Collecting the latest log lines…",
  created: "Diagnostics file created. Review the preview before sharing it.",
  createdNotice: "Diagnostics file created.",
  failed: "Could not create diagnostics: ",
  failedNotice: "Could not create the diagnostics file.",
  createFirst: "Create a diagnostics file first.",
  copied: "Copied to the clipboard.",
  copyBlocked: "Copying is blocked here. The text is selected — press Ctrl+C.",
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

export function startDiagnostics(controller: Controller): void {
  const el = {
    build: byId("diagnostics-build", HTMLButtonElement),
    copy: byId("diagnostics-copy", HTMLButtonElement),
    status: byId("diagnostics-status"),
    preview: byId("diagnostics-preview", HTMLTextAreaElement),
  };

  el.build.addEventListener("click", () => {
    el.build.disabled = true;
    setText(el.build, DiagnosticsTexts.collecting);
    setText(el.status, DiagnosticsTexts.collectingStatus);
    void (async () => {
      try {
        const snapshot = controller.statusSnapshot;
        const now = new Date();
        const record = await buildDiagnostics({
          reads: controller,
          dataDir: controller.dataDir,
          status: snapshot.status,
          control: snapshot.control,
          userAgent: navigator.userAgent,
          now,
        });
        const text = diagnosticsJson(record);
        el.preview.value = text;
        offerDownload(text, diagnosticsFileName(now));
        setText(el.status, DiagnosticsTexts.created);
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
      try {
        if (navigator.clipboard === undefined) throw new Error("no clipboard");
        await navigator.clipboard.writeText(text);
        setText(el.status, DiagnosticsTexts.copied);
      } catch {
        el.preview.focus();
        el.preview.select();
        setText(el.status, DiagnosticsTexts.copyBlocked);
      }
    })();
  });
}
