// The page's entry: the style sheet, then the boot, or the access page for a browser tab without a key.
import "./style.css";
import { connect } from "./api/access.ts";
import { makeClient } from "./api/client.ts";
import { boot } from "./boot.ts";
import { showAccessPage } from "./frame.ts";
import { SCREENS } from "./screens/index.ts";

const transport = connect(showAccessPage);
if (transport === undefined) showAccessPage();
else void boot({ call: makeClient(transport), screens: SCREENS });
