// Turning any failure into a text for the owner, and recognising the admission gate's refusals.

export const FALLBACK_FAILURE_TEXT = "Something went wrong. Try again, or restart ZELM Worker.";

/** The failure's own text: a non-blank text, a non-blank `message` member, or the fallback sentence. */
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure.trim() === "" ? FALLBACK_FAILURE_TEXT : failure;
  if (typeof failure === "object" && failure !== null) {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string" && message.trim() !== "") return message;
    if (failure instanceof Error && failure.message !== "") return failure.message;
  }
  return FALLBACK_FAILURE_TEXT;
}

const REFUSAL_TEXTS: Record<string, string | undefined> = {
  POLICY_DISABLED: "The worker was not started because contribution is turned off in Limits.",
  OUTSIDE_ACTIVE_HOURS:
    "The worker was not started because the current time is outside your active hours. Start it when the window opens.",
  NOT_IDLE: "The worker was not started because this computer has not been idle for the time set in Limits.",
  POLICY_INVALID: undefined,
};

export function failureCode(failure: unknown): string | undefined {
  if (typeof failure !== "object" || failure === null) return undefined;
  const code = (failure as { code?: unknown }).code;
  return typeof code === "string" ? code : undefined;
}

export function isPolicyRefusal(failure: unknown): boolean {
  const code = failureCode(failure);
  return code !== undefined && Object.hasOwn(REFUSAL_TEXTS, code);
}

/** The owner-facing text of a policy refusal; other codes fall back to the failure's own text. */
export function refusalText(failure: unknown): string {
  const code = failureCode(failure);
  const text = code !== undefined && Object.hasOwn(REFUSAL_TEXTS, code) ? REFUSAL_TEXTS[code] : undefined;
  return text ?? failureText(failure);
}
