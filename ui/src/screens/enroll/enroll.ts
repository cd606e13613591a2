// The Enroll screen: the control-plane address and the one-time token, and the launch that carries
// the token to the worker. The token lives only in its field and in that one launch request.

import type { LimitsStatus } from "../../api/replies.ts";
import type { Controller } from "../../controller.ts";
import { byId, screenElements, setShown, setText } from "../../dom.ts";
import { enrollmentText, isEnrolled } from "../../enrollment.ts";
import { failureCode, failureText } from "../../failure.ts";
import { DEFAULT_CONTROL_PLANE_URL, defaultPolicy } from "../../policy.ts";
import { ENROLL_TOKEN_PREFIX, REDACTED } from "../../redact.ts";
import "../screens.css";

export const EnrollTexts = {
  existing: "Enrolling again links it as a new device; the previous device entry stays until you choose Revoke in the app.",
  submit: "Enroll this computer",
  submitting: "Enrolling…",
  tokenMissing: "Paste the enrollment token from the ZELM download page first.",
  addressInvalid: `Enter the full address of your ZELM server, for example ${DEFAULT_CONTROL_PLANE_URL}.`,
  addressInsecure: `Use a secure https:// address for your ZELM server so the token is sent encrypted, for example ${DEFAULT_CONTROL_PLANE_URL}.`,
  enrolling: "Enrolling this computer…",
  setupFirst: "Finish the Setup tab first so Ollama and the LFM3 model are ready, then use a fresh token.",
  contributionOff: "Contribution is turned off in Limits. Turn it on there, then enroll with a fresh token.",
  started:
    'The worker is starting. Status shows "Ready for work" when the token is accepted. If it shows Error, open Diagnostics to see why, then paste a fresh token.',
  startedNotice: "Enrollment started.",
  refused: "The worker did not start, so the token was not used. Fix the message above, then paste a fresh token.",
  failed: "Enrollment failed: ",
  failedNotice: "Enrollment failed. Read the message on the Enroll screen.",
} as const;

/** The core's code for an address it will not store. */
const ADDRESS_REFUSED = "CONTROL_PLANE_INVALID";

function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase();
  if (host === "localhost" || host.endsWith(".localhost") || host === "[::1]") return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

/**
 * The token travels to the address, so plain http is refused for an address that is not on this computer.
 * Whether the text is an address at all is the core's to say when it stores it.
 */
export function isInsecureAddress(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  return url.protocol === "http:" && !isLoopbackHost(url.hostname);
}

export function startEnroll(controller: Controller): void {
  const el = screenElements("enroll", {
    form: ["form"],
    element: ["state", "existing", "result"],
    input: ["token"],
    button: ["submit"],
  });
  const address = byId("control-plane-url", HTMLInputElement);
  const setupTab = byId("tab-setup");
  el.token.placeholder = `${ENROLL_TOKEN_PREFIX}…`;
  address.value = controller.controlPlaneUrl;
  let busy = false;

  // Whether this computer is enrolled, and since when; the note on enrolling again only when it is.
  const drawEnrollment = (limits: LimitsStatus | null): void => {
    const state = enrollmentText(limits);
    setText(el.state, state ?? "");
    setShown(el.state, state !== null);
    const enrolled = isEnrolled(limits);
    setText(el.existing, enrolled ? EnrollTexts.existing : "");
    setShown(el.existing, enrolled);
  };
  controller.subscribe((snapshot) => drawEnrollment(snapshot.limits));

  const enroll = async (): Promise<void> => {
    const token = el.token.value.trim();
    if (token === "") {
      setText(el.result, EnrollTexts.tokenMissing);
      el.token.focus();
      return;
    }
    if (isInsecureAddress(address.value)) {
      setText(el.result, EnrollTexts.addressInsecure);
      address.focus();
      return;
    }
    busy = true;
    // A refused address leaves the token in its field: it was not used.
    let tokenUsed = true;
    el.submit.disabled = true;
    setText(el.submit, EnrollTexts.submitting);
    setText(el.result, EnrollTexts.enrolling);
    try {
      // The address is kept by the core for every window, tab and start, whatever happens next.
      try {
        address.value = await controller.saveControlPlaneUrl(address.value);
      } catch (failure) {
        if (failureCode(failure) !== ADDRESS_REFUSED) throw failure;
        tokenUsed = false;
        setText(el.result, EnrollTexts.addressInvalid);
        address.focus();
        return;
      }
      const setup = await controller.checkSetup();
      if (!setup.ready) {
        setText(el.result, EnrollTexts.setupFirst);
        // The Setup tab opens; the reason goes with it.
        controller.notify("warning", EnrollTexts.setupFirst);
        setupTab.click();
        return;
      }
      const policy = controller.policy;
      if (policy === null) {
        await controller.savePolicy({ ...defaultPolicy(), enabled: true });
      } else if (!policy.enabled) {
        setText(el.result, EnrollTexts.contributionOff);
        return;
      }
      if (await controller.startWithEnv({ ENROLL_TOKEN: token })) {
        setText(el.result, EnrollTexts.started);
        controller.notify("success", EnrollTexts.startedNotice);
      } else {
        setText(el.result, EnrollTexts.refused);
      }
    } catch (failure) {
      // A failure text never carries the token onto the page, whatever the core put in it.
      setText(el.result, EnrollTexts.failed + failureText(failure).replaceAll(token, REDACTED));
      controller.notify("error", EnrollTexts.failedNotice);
    } finally {
      if (tokenUsed) el.token.value = "";
      el.submit.disabled = false;
      setText(el.submit, EnrollTexts.submit);
      busy = false;
    }
  };

  el.form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!busy) void enroll();
  });
}
