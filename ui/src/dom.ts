// Finding the page's elements, with the failure that stops the boot when one is missing, and writing to them.

import { cut, MAX_LINE, MAX_TEXT } from "./worker-text.ts";

export class MissingElementError extends Error {
  constructor(selector: string) {
    super(`ZELM Worker UI is missing ${selector}`);
    this.name = "MissingElementError";
  }
}

type Constructor<T> = { new (...args: never[]): T; prototype: T };

/** The element with this id, of the expected kind; throws MissingElementError otherwise. */
export function byId<T extends HTMLElement = HTMLElement>(
  id: string,
  kind?: Constructor<T>,
  root: Document | DocumentFragment = document,
): T {
  const element = root.getElementById(id);
  if (element === null || (kind !== undefined && !(element instanceof kind))) throw new MissingElementError(`#${id}`);
  return element as T;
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
