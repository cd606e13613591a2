// Whether this computer is enrolled (its device key exists) and since when, as the Enroll and Status screens
// say it, and what that allows: Revoke only when enrolled, enrollment before the first start.

import type { LimitsStatus } from "./api/replies.ts";
import { formatLocalDateTime, UNKNOWN } from "./format.ts";

export const EnrollmentTexts = {
  enrolled: "This computer is enrolled.",
  enrolledSince: "This computer has been enrolled since ",
  notEnrolled: "This computer is not enrolled yet.",
  enrollFirst: "Enroll this computer first: paste a one-time token on the Enroll tab.",
} as const;

/** What the limits say about enrollment; null while the core has not told. */
export function enrollmentText(limits: LimitsStatus | null, timeZone?: string): string | null {
  if (limits === null) return null;
  if (!limits.enrolled) return EnrollmentTexts.notEnrolled;
  const since = limits.enrolledSince === null ? UNKNOWN : formatLocalDateTime(limits.enrolledSince, timeZone);
  return since === UNKNOWN ? EnrollmentTexts.enrolled : `${EnrollmentTexts.enrolledSince}${since}.`;
}

/** True when the core says this computer is enrolled. */
export function isEnrolled(limits: LimitsStatus | null): boolean {
  return limits?.enrolled === true;
}

/** True when the core says this computer is not enrolled: a worker would start without credentials. */
export function needsEnrollment(limits: LimitsStatus | null): boolean {
  return limits !== null && !limits.enrolled;
}
