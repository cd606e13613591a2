// Finding the page's elements, with the failure that stops the boot when one is missing, and writing to them.

import { cut, MAX_LINE, MAX_TEXT } from "./worker-text.ts";

export class MissingElementError extends Error {
  constructor(selector: string) {
    super(`ZELM Worker UI is missing ${selector}`);
    this.name = "MissingElementError";
  }
}

type Constructor<T> = { new (...args: never[]): T; prototype: T };
type Root = Document | DocumentFragment;

/** The element with this id, of the expected kind; throws MissingElementError otherwise. */
export function byId<T extends HTMLElement = HTMLElement>(id: string, kind?: Constructor<T>, root: Root = document): T {
  if (kind !== undefined) return ofKind(id, kind, root);
  const element = root.getElementById(id);
  if (element === null) throw new MissingElementError(`#${id}`);
  return element as T;
}

function ofKind<T extends Element>(id: string, kind: Constructor<T>, root: Root): T {
  const element = root.getElementById(id);
  if (!(element instanceof kind)) throw new MissingElementError(`#${id}`);
  return element;
}

/** The kinds a screen groups its elements by, each with the class its elements must be. */
const ELEMENT_KINDS = {
  element: HTMLElement,
  button: HTMLButtonElement,
  input: HTMLInputElement,
  select: HTMLSelectElement,
  textarea: HTMLTextAreaElement,
  progress: HTMLProgressElement,
  option: HTMLOptionElement,
  dialog: HTMLDialogElement,
  form: HTMLFormElement,
  fieldset: HTMLFieldSetElement,
  tableSection: HTMLTableSectionElement,
  list: HTMLUListElement,
  svg: SVGSVGElement,
};
type ElementKinds = typeof ELEMENT_KINDS;
type ElementKind = keyof ElementKinds;

/** A screen's elements by kind, each a camelCase name: "logLines" under the prefix "status" is #status-log-lines. */
type ElementNames = { readonly [K in ElementKind]?: readonly string[] };
type NameOf<List> = List extends readonly (infer Name extends string)[] ? Name : never;
type NamesWithKind<S extends ElementNames> = { [K in keyof S & ElementKind]: [NameOf<S[K]>, K] }[keyof S & ElementKind];
/** Each name in the description, typed as the class of its kind. */
type ScreenElements<S extends ElementNames> = {
  readonly [Pair in NamesWithKind<S> as Pair[0]]: InstanceType<ElementKinds[Pair[1]]>;
};

/** The element id a screen's element name stands for. */
function elementId(prefix: string, name: string): string {
  return `${prefix}-${name.replace(/[A-Z]/g, (upper) => `-${upper.toLowerCase()}`)}`;
}

/**
 * A screen's elements, found by the ids their names stand for and checked against their kinds; throws
 * MissingElementError for the first one missing or of another kind. The signature types the result from the
 * description; the body, which cannot name those types, checks every element's kind as it finds it.
 */
export function screenElements<const S extends ElementNames>(prefix: string, names: S, root?: Root): ScreenElements<S>;
export function screenElements(
  prefix: string,
  names: Readonly<Partial<Record<string, readonly string[]>>>,
  root: Root = document,
): Record<string, Element> {
  const found: Record<string, Element> = {};
  for (const [kind, type] of Object.entries(ELEMENT_KINDS)) {
    for (const name of names[kind] ?? []) found[name] = ofKind<Element>(elementId(prefix, name), type, root);
  }
  return found;
}

/** Every element matching a selector; throws MissingElementError when there is none. */
export function allOf<T extends Element = HTMLElement>(selector: string, root: ParentNode = document): T[] {
  const found = Array.from(root.querySelectorAll<T & Element>(selector));
  if (found.length === 0) throw new MissingElementError(selector);
  return found;
}

/** Outside text always enters the page through here, as text and never as markup. */
export function setText(element: Element, text: string): void {
  const only = element.firstChild;
  if (only instanceof Text && only === element.lastChild) {
    // Changing the one text node in place is cheaper for the browser than replacing it.
    if (only.data !== text) only.data = text;
    return;
  }
  if (element.textContent !== text) element.textContent = text;
}

/** A value this long or shorter always fits the two lines of a short value, so it needs no title. */
export const ALWAYS_FITS = 16;

/**
 * Shows a short value from outside: cut when very long, the whole text as the element's title (the style sheet
 * ends what does not fit with an ellipsis). `titled` false: a placeholder, with no title.
 */
export function setLine(element: HTMLElement, text: string, titled = true): void {
  setText(element, cut(text, MAX_LINE));
  setTitle(element, titled && text.length > ALWAYS_FITS ? text : "");
}

/** Shows a text from outside that wraps: cut when very long, and then the whole text is its title. */
export function setLongText(element: HTMLElement, text: string): void {
  const shown = cut(text, MAX_TEXT);
  setText(element, shown);
  setTitle(element, shown === text ? "" : text);
}

function setTitle(element: HTMLElement, title: string): void {
  if (element.title !== title) element.title = title;
}

export function setShown(element: HTMLElement, shown: boolean): void {
  if (element.hidden === shown) element.hidden = !shown;
}

/** Writes a data attribute only when its value changes, so a repaint with nothing new restyles nothing. */
export function setData(element: HTMLElement, key: string, value: string): void {
  if (element.dataset[key] !== value) element.dataset[key] = value;
}

/**
 * Wraps a screen's drawing so that it runs only while the screen's panel is shown. A value that arrives while
 * the panel is hidden is kept, and the latest one is drawn as soon as the panel is shown again, before the
 * browser paints it.
 */
export function drawWhenShown<T>(panel: HTMLElement, draw: (value: T) => void): (value: T) => void {
  let pending: { value: T } | undefined;
  new MutationObserver(() => {
    if (panel.hidden || pending === undefined) return;
    const { value } = pending;
    pending = undefined;
    draw(value);
  }).observe(panel, { attributes: true, attributeFilter: ["hidden"] });
  return (value) => {
    if (panel.hidden) {
      pending = { value };
      return;
    }
    pending = undefined;
    draw(value);
  };
}

/** Creates an element holding text. */
export function textElement<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className: string,
  text: string,
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  element.className = className;
  element.textContent = text;
  return element;
}

/** Writes a text to the clipboard; false when the web view does not allow it. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard === undefined) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
