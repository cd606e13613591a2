// The headless server's access key in a browser tab. The app prints the panel's address with the key in it
// ("/?token=<64 hex>"); the page takes the key out of the address bar at once and keeps it in this tab's
// session storage, which only this origin (scheme, host and port) can read and which no request carries on its
// own. A reload of the tab finds it there; a new tab has none and needs the address again.

import { bridgeTransport, httpTransport, windowBridge, type Invoke } from "./transport.ts";

export const ACCESS_KEY_STORAGE = "zelm.panel.accessKey";
const ADDRESS_PARAMETER = "token";
const KEY_FORM = /^[0-9a-f]{64}$/;

function tabStorage(): Storage | undefined {
  try {
    return window.sessionStorage;
  } catch {
    return undefined;
  }
}

/**
 * This tab's key: the one in the address (then removed from it, and kept for reloads), else the one kept
 * earlier; undefined when there is none of the right form.
 */
export function takeAccessKey(): string | undefined {
  const storage = tabStorage();
  const address = new URL(window.location.href);
  const given = address.searchParams.get(ADDRESS_PARAMETER);
  if (given !== null) {
    address.searchParams.delete(ADDRESS_PARAMETER);
    window.history.replaceState(window.history.state, "", address.pathname + address.search + address.hash);
    if (!KEY_FORM.test(given)) {
      forgetAccessKey();
      return undefined;
    }
    try {
      storage?.setItem(ACCESS_KEY_STORAGE, given);
    } catch {
      // Without session storage the key lasts for this page load only.
    }
    return given;
  }
  try {
    const kept = storage?.getItem(ACCESS_KEY_STORAGE) ?? null;
    return kept !== null && KEY_FORM.test(kept) ? kept : undefined;
  } catch {
    return undefined;
  }
}

/** Forgets the tab's key: the server refused it, and it will never work again. */
export function forgetAccessKey(): void {
  try {
    tabStorage()?.removeItem(ACCESS_KEY_STORAGE);
  } catch {
    // Nothing kept, nothing to forget.
  }
}

/**
 * How this page reaches the core: the window's bridge when it runs in the app's window, else HTTP with this
 * tab's key; undefined when a browser tab has no key. `refused` runs when the server refuses the key.
 */
export function connect(refused: () => void): Invoke | undefined {
  const bridge = windowBridge();
  if (bridge !== undefined) return bridgeTransport(bridge);
  const key = takeAccessKey();
  if (key === undefined) return undefined;
  return httpTransport(key, () => {
    forgetAccessKey();
    refused();
  });
}
