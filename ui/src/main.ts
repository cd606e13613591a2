// The page's entry: fonts and style sheet, then the boot.
import "@fontsource-variable/inter";
import "@fontsource-variable/space-grotesk";
import "./style.css";
import { invoke } from "./backend.ts";
import { boot } from "./boot.ts";
import { SCREENS } from "./screens/index.ts";

void boot({ invoke, screens: SCREENS });
