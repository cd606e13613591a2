// The headless panel's access key in a browser: taken from the address, kept only where our own origin can read
// it, sent only to our own API. Against the fake HTTP core, and against the built app when ZELM_E2E_BIN names it.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { chromium } from "playwright-core";
import { serveFakeHttpCore } from "./fake-http-core.mjs";
import {
  CHROMIUM,
  CHROMIUM_ARGS,
  DIST,
  expectShown,
  expectText,
  screenshot,
  startHeadlessApp,
  VIEWPORT,
  waitForBoot,
} from "./harness.mjs";

const BIN = process.env.ZELM_E2E_BIN ?? "";

const OTHER_PAGE = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>other</title>
<link rel="stylesheet" href="/style.css"><link rel="icon" href="/favicon.ico"></head>
<body><img src="/pixel.png" alt=""><script src="/app.js"></script></body></html>`;
const OTHER_SCRIPT = `Promise.all([fetch("/data.json", { credentials: "include" }), fetch("/more.json", { credentials: "same-origin" })])
  .then(() => { document.title = "fetched"; });`;

/** Another web service on 127.0.0.1, on a port of its own: it records every request it receives, headers and all. */
async function serveOtherSite() {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push({ url: request.url, headers: request.headers });
    const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    const [type, body] =
      path === "/" ? ["text/html", OTHER_PAGE] : path === "/app.js" ? ["text/javascript", OTHER_SCRIPT] : ["text/plain", "{}"];
    response.writeHead(200, { "Content-Type": type }).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

/** The headers of every recorded request that mention the key, or carry a cookie or an Authorization header. */
function credentialsIn(requests, key) {
  return requests.flatMap(({ url, headers }) =>
    Object.entries(headers)
      .filter(([name, value]) => name === "cookie" || name === "authorization" || String(value).includes(key))
      .map(([name]) => `${url}: ${name}`),
  );
}

async function createDiagnostics(page) {
  await page.click("#tab-diagnostics");
  const downloading = page.waitForEvent("download");
  await page.click("#diagnostics-build");
  const name = (await downloading).suggestedFilename();
  await expectText(page, "#diagnostics-status", `Downloaded ${name}. Review the preview before sharing it.`);
}

const cores = [
  {
    name: "the fake HTTP core",
    skip: false,
    start: async () => serveFakeHttpCore(DIST),
  },
  {
    name: "the built app",
    skip: BIN === "" && "set ZELM_E2E_BIN to the built app",
    start: async () => {
      const home = await mkdtemp(join(tmpdir(), "zelm-ui-access-"));
      const app = await startHeadlessApp(BIN, home);
      const url = new URL(app.url);
      return {
        url: app.url,
        origin: url.origin,
        key: url.searchParams.get("token"),
        close: async () => {
          await app.stop();
          await rm(home, { recursive: true, force: true });
        },
      };
    },
  },
];

for (const variant of cores) {
  describe(`the access key with ${variant.name}`, { skip: variant.skip }, () => {
    let browser;
    let core;
    before(async () => {
      core = await variant.start();
      browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    });
    after(async () => {
      await browser?.close();
      await core?.close();
    });

    it("stays with the panel: another local port receives none of it; the panel keeps working and survives a reload", async () => {
      const context = await browser.newContext({ viewport: VIEWPORT });
      const panel = await context.newPage();
      const errors = [];
      panel.on("pageerror", (error) => errors.push(error.message));
      await panel.goto(core.url);
      await waitForBoot(panel);
      assert.equal(panel.url(), `${core.origin}/`, "the key leaves the address bar");
      assert.deepEqual(await context.cookies(), [], "no cookie is set");

      const other = await serveOtherSite();
      try {
        const visit = await context.newPage();
        await visit.goto(other.url);
        await visit.waitForFunction(() => document.title === "fetched" && document.images[0]?.complete);
        await visit.close();
        assert.ok(other.requests.length >= 5, `the other site served its page and resources (${other.requests.length})`);
        assert.deepEqual(credentialsIn(other.requests, core.key), []);
      } finally {
        await other.close();
      }

      await createDiagnostics(panel);
      await panel.reload();
      await waitForBoot(panel);
      await expectShown(panel, "#access", false);
      assert.equal(panel.url(), `${core.origin}/`);
      await createDiagnostics(panel);
      if (core.calls !== undefined) {
        // Every call carried the key as a Bearer header, and no cookie.
        assert.ok(core.calls.some((call) => call.command === "panelStatus"));
        for (const call of core.calls) {
          assert.equal(call.headers.authorization, `Bearer ${core.key}`, call.command);
          assert.equal(call.headers.cookie, undefined, call.command);
        }
      }
      assert.deepEqual(errors, []);
      await context.close();
    });

    it("a tab without the key, or with a key the server refuses, shows how to open the panel", async () => {
      for (const [scheme, size] of [
        ["dark", VIEWPORT],
        ["light", { width: 420, height: 800 }],
      ]) {
        const context = await browser.newContext({ viewport: size, colorScheme: scheme });
        const page = await context.newPage();
        const calls = core.calls?.length;
        await page.goto(`${core.origin}/`);
        await expectShown(page, "#access", true);
        await expectText(page, "#access-title", "Open ZELM Worker from its address");
        assert.match(await page.textContent("#access"), /control-panel-url.*ravilo-worker-ui ctl url/s);
        for (const hidden of ["#panel-setup", ".tabs", "#boot-error", "#app-state-chip", ".app-footer"]) {
          await expectShown(page, hidden, false);
        }
        if (calls !== undefined) assert.equal(core.calls.length, calls, "a tab without a key calls nothing");
        await screenshot(page, `access-${scheme}-${size.width}`);

        // A key from an earlier start: the server refuses it, and the tab says the same.
        await page.goto(`${core.origin}/?token=${"0".repeat(64)}`);
        await expectShown(page, "#access", true);
        assert.equal(page.url(), `${core.origin}/`);
        await page.reload();
        await expectShown(page, "#access", true);
        await context.close();
      }
    });
  });
}
