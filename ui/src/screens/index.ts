// The screens, in the order the boot starts them.

import type { ScreenStart } from "../boot.ts";
import { startCredits } from "./credits.ts";
import { startLimits } from "./limits.ts";
import { startStatus } from "./status.ts";

export const SCREENS: readonly ScreenStart[] = [startLimits, startStatus, startCredits];
