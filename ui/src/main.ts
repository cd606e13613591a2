// The page's entry: loads the fonts and the style sheet.
import "@fontsource-variable/inter";
import "@fontsource-variable/space-grotesk";
import "./style.css";

document.documentElement.dataset["booted"] = "true";
