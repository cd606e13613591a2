// Text that comes from the worker (or through it from the network) before the page shows it: the characters
// that could hide or disguise it are made visible, and one-line values are cut to a length the page can lay out.
// It only ever enters the page as text (dom.ts), so no markup in it is ever read.

/**
 * The characters shown as their code instead of being obeyed: the C0 and C1 controls, the line and paragraph
 * separators, and the bidirectional embeddings, overrides and isolates (an override turns "job\u202Egnp.exe"
 * into what reads as "jobexe.png"). The directional marks stay: they cannot reorder letters.
 */
const DISGUISING = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/gu;

/** The longest one-line value, and the longest text of several lines, shown in full; the rest is in the title. */
export const MAX_LINE = 200;
export const MAX_TEXT = 600;
export const ELLIPSIS = "…";

function codeOf(character: string): string {
  return `[U+${(character.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, "0")}]`;
}

/** The text with every disguising character shown as its code ("[U+202E]"); `lines` keeps line feeds and tabs. */
export function visibleText(text: string, options: { lines?: boolean } = {}): string {
  return text.replace(DISGUISING, (character) =>
    options.lines === true && (character === "\n" || character === "\t") ? character : codeOf(character),
  );
}

/** The text cut to `max` characters (code points), ending with an ellipsis when cut. */
export function cut(text: string, max: number): string {
  if (text.length <= max) return text;
  const points = Array.from(text);
  return points.length <= max ? text : points.slice(0, max - 1).join("") + ELLIPSIS;
}
