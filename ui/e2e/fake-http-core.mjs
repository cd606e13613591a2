// A stand-in for the headless server on a free loopback port, with the fake core's answers: the page files need
// no credential (also at "/?token=<key>"); POST /api/invoke needs "Authorization: Bearer <key>" and answers 401
// otherwise; no cookie is ever set or read. `panelStatus` answers as the core does (see fake-backend.mjs).
import { randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { defaultAnswers, panelStatusOf } from "./fake-backend.mjs";
import { serveFile } from "./static-server.mjs";

const NO_KEY = JSON.stringify({ error: "The request carries no valid token." });

function answerOf(answers, command) {
  if (answers[command] !== undefined) return answers[command];
  if (command !== "panelStatus") return { error: `unknown command: ${command}` };
  return panelStatusOf((name) => answerOf(answers, name));
}

/** Starts the server on `root` (the built page); answers {url (with the key), origin, key, calls, close}. */
export async function serveFakeHttpCore(root, answers = defaultAnswers()) {
  const key = randomBytes(32).toString("hex");
  const calls = [];
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://127.0.0.1").pathname;
    if (path !== "/api/invoke") {
      serveFile(root, request, response);
      return;
    }
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
      const send = (status, body) =>
        response.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store" }).end(body);
      if (request.method !== "POST") return send(405, JSON.stringify({ error: "Method not allowed." }));
      if (request.headers.authorization !== `Bearer ${key}`) return send(401, NO_KEY);
      const { command, args } = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      calls.push({ command, args, headers: request.headers });
      send(200, JSON.stringify(answerOf(answers, command)));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    url: `${origin}/?token=${key}`,
    origin,
    key,
    calls,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
