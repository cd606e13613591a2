// The screens, in the order the boot starts them.

import type { ScreenStart } from "../boot.ts";
import { startChat } from "./chat/chat.ts";
import { startCreditsChart } from "./credits/chart.ts";
import { startCredits } from "./credits/credits.ts";
import { startDiagnostics } from "./diagnostics/diagnostics.ts";
import { startEnroll } from "./enroll/enroll.ts";
import { startLimits } from "./limits/limits.ts";
import { startSetup } from "./setup/setup.ts";
import { startBudgets } from "./status/budgets.ts";
import { startStatus } from "./status/status.ts";

export const SCREENS: readonly ScreenStart[] = [
  (controller) => startSetup(controller),
  startEnroll,
  startLimits,
  startStatus,
  (controller) => startBudgets(controller),
  startChat,
  startCredits,
  startCreditsChart,
  startDiagnostics,
];
