// The screens, in the order the boot starts them.

import type { ScreenStart } from "../boot.ts";
import { startChat } from "./chat.ts";
import { startCredits } from "./credits.ts";
import { startDiagnostics } from "./diagnostics.ts";
import { startEnroll } from "./enroll.ts";
import { startLimits } from "./limits.ts";
import { startSetup } from "./setup.ts";
import { startStatus } from "./status.ts";

export const SCREENS: readonly ScreenStart[] = [
  (controller) => startSetup(controller),
  startEnroll,
  startLimits,
  startStatus,
  startChat,
  startCredits,
  startDiagnostics,
];
