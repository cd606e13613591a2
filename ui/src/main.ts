// The page's entry: fonts and style sheet, then the boot.
import "@fontsource-variable/inter";
import "@fontsource-variable/space-grotesk";
import "./style.css";
import { makeClient } from "./api/client.ts";
import { invoke } from "./api/transport.ts";
import { boot } from "./boot.ts";
import { SCREENS } from "./screens/index.ts";

void boot({ call: makeClient(invoke), screens: SCREENS });
