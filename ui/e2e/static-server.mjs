// Serves the built page (ui/dist) on a free loopback port for the browser tests.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};

/** Answers a GET for a file under `root` ("/" is index.html), or 404. */
export async function serveFile(root, request, response) {
  const base = normalize(root + sep);
  const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
  const file = normalize(join(base, path === "/" ? "index.html" : decodeURIComponent(path)));
  if (!file.startsWith(base) || request.method !== "GET") {
    response.writeHead(404).end();
    return;
  }
  try {
    const body = await readFile(file);
    response.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
  } catch {
    response.writeHead(404).end();
  }
}

/** Starts the server; answers {url, close}. Only files under `root` are served. */
export async function serveStatic(root) {
  const server = createServer((request, response) => serveFile(root, request, response));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
