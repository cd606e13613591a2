import { describe, expect, it } from "vitest";
import {
  ENROLL_TOKEN_PREFIX,
  isSensitiveName,
  redactText,
  redactValue,
} from "./redact.ts";

const JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlLXZhbHVl";

function pem(kind: string, body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj"): string {
  return `-----BEGIN ${kind}-----\n${body}\n-----END ${kind}-----`;
}

describe("member names", () => {
  it.each([
    ["enroll_token", true],
    ["enrollToken", true],
    ["ENROLL_TOKEN", true],
    ["enrolltoken", true],
    ["session_token", true],
    ["refreshToken", true],
    ["STATUS_TOKEN", true],
    ["access_token", true],
    ["apiKey", true],
    ["API_KEY", true],
    ["client_secret", true],
    ["Authorization", true],
    ["token", true],
    ["Password", true],
    ["passphrase", true],
    ["secret", true],
    ["private_key", true],
    ["privateKeyPem", true],
    ["PRIVATE_KEY_PEM", true],
    ["devicePrivateKey", true],
    ["device_private_key", true],
    // mended: names ending in token/secret/password once underscores are removed
    ["SIDECAR_STATUS_TOKEN", true],
    ["db_password", true],
    ["webhookSecret", true],
    ["token_", true],
    ["__secret__", true],
    ["tokens", false],
    ["tokensProduced", false],
    ["tokenCount", false],
    ["jobId", false],
    ["passwordHint", false],
    ["key", false],
    ["publicKey", false],
  ])("%s sensitive: %s", (name, expected) => {
    expect(isSensitiveName(name)).toBe(expected);
  });
});

describe("redacting values", () => {
  it("replaces sensitive members whatever their value and keeps order and other members", () => {
    const input = {
      apiKey: 5,
      backend: "ollama",
      token: { nested: "x" },
      tokens: 12,
      SIDECAR_STATUS_TOKEN: "abc",
      password: ["a", "b"],
      list: [{ secret: null }, "plain"],
      enabled: true,
      empty: null,
    };
    const out = redactValue(input);
    expect(JSON.stringify(out)).toBe(
      JSON.stringify({
        apiKey: "[redacted]",
        backend: "ollama",
        token: "[redacted]",
        tokens: 12,
        SIDECAR_STATUS_TOKEN: "[redacted]",
        password: "[redacted]",
        list: [{ secret: "[redacted]" }, "plain"],
        enabled: true,
        empty: null,
      }),
    );
    expect(input.apiKey).toBe(5);
  });

  it("redacts texts inside values", () => {
    expect(redactValue({ note: `Authorization: Bearer abc.def`, n: [JWT] })).toEqual({
      note: "Authorization: Bearer [redacted]",
      n: ["[redacted]"],
    });
  });

  it("keeps a member named __proto__ as an ordinary member", () => {
    const input = JSON.parse('{"__proto__": {"polluted": "yes"}, "a": 1}') as unknown;
    const out = redactValue(input) as Record<string, unknown>;
    expect(Object.getPrototypeOf(out)).toBe(Object.prototype);
    expect(JSON.stringify(out)).toBe('{"__proto__":{"polluted":"yes"},"a":1}');
  });

  function nest(levels: number): unknown {
    let value: unknown = "leaf";
    for (let i = 0; i < levels; i++) value = { d: value };
    return value;
  }
  function leafAt(value: unknown): { depth: number; leaf: unknown } {
    let depth = 0;
    let cur = value;
    while (cur !== null && typeof cur === "object") {
      cur = (cur as { d: unknown }).d;
      depth++;
    }
    return { depth, leaf: cur };
  }

  it.each([
    // levels of objects above the leaf text; the leaf sits at depth = levels
    [23, 23, "leaf"],
    [24, 24, "leaf"],
    [25, 25, "[redacted]"],
    [30, 25, "[redacted]"],
  ])("nesting %i levels: leaf at depth %i is %s", (levels, depth, leaf) => {
    expect(leafAt(redactValue(nest(levels)))).toEqual({ depth, leaf });
  });
});

describe("redacting texts", () => {
  it.each([
    ["plain line", "worker started on port 4123", "worker started on port 4123"],
    ["bearer header", "Authorization: Bearer abc123.DEF_~+/=-", "Authorization: Bearer [redacted]"],
    ["lower-case scheme, two spaces", "sent bearer  tok123 to host", "sent bearer [redacted] to host"],
    ["upper-case scheme, tab", "BEARER\tTOKEN", "BEARER [redacted]"],
    ["basic scheme", "auth basic dXNlcjpwYXNz done", "auth basic [redacted] done"],
    ["scheme inside a word", "xBearer abc", "xBearer abc"],
    ["scheme without credential", "Bearer ", "Bearer "],
    ["scheme glued to credential", "Bearerabc", "Bearerabc"],
    ["jwt in a line", `token=${JWT}; next`, "token=[redacted]; next"],
    ["jwt alone", `got ${JWT} ok`, "got [redacted] ok"],
    ["jwt-like without header prefix", "abcdefgh.ijklmnop.qrstuvwx", "abcdefgh.ijklmnop.qrstuvwx"],
    ["jwt with short first segment", "eyJabc.defgh.ijklm", "eyJabc.defgh.ijklm"],
    ["jwt with short last segment", "eyJabcd.efgh.ijk", "eyJabcd.efgh.ijk"],
    ["jwt inside a word", `x${JWT}`, `x${JWT}`],
    ["jwt after a hyphen", `id-${JWT}`, "id-[redacted]"],
    ["jwt with trailing hyphens", "eyJabcd.efgh.ijkl-- end", "[redacted]-- end"],
    ["version numbers stay", "version 1.2.3 build eyJ", "version 1.2.3 build eyJ"],
    ["enrollment token", `ENROLL ${ENROLL_TOKEN_PREFIX}AbC.9_-x done`, "ENROLL [redacted] done"],
    ["older enrollment token", "using rvl_enr_abc123", "using [redacted]"],
    ["prefix alone", `${ENROLL_TOKEN_PREFIX} next`, `${ENROLL_TOKEN_PREFIX} next`],
    ["prefix inside a word", `x${ENROLL_TOKEN_PREFIX}abc`, `x${ENROLL_TOKEN_PREFIX}abc`],
    ["address password", "GET http://user:pa55@host:8080/x", "GET http://user:[redacted]@host:8080/x"],
    ["address without password", "https://user@host:443/", "https://user@host:443/"],
    ["address with port only", "http://127.0.0.1:11434/api", "http://127.0.0.1:11434/api"],
    ["password holding @", "ftp://u:p@ss@h/", "ftp://u:[redacted]@h/"],
    ["key=value", "SIDECAR_STATUS_TOKEN=abc123 next=1", "SIDECAR_STATUS_TOKEN=[redacted] next=1"],
    ["key: value", "password: hunter2", "password: [redacted]"],
    ["query string", "/cb?client_secret=s3cr3t&x=1", "/cb?client_secret=[redacted]&x=1"],
    ["json member", '{"refresh_token": "r-1\\"2", "jobs": 3}', '{"refresh_token": "[redacted]", "jobs": 3}'],
    ["single-quoted member", "{'apiKey': 'k1'}", "{'apiKey': '[redacted]'}"],
    ["escaped json member", '"{\\"password\\":\\"p\\\\q\\",\\"n\\":1}"', '"{\\"password\\":\\"[redacted]\\",\\"n\\":1}"'],
    ["json object member", '{"secret": {"k": "v}", "n": [1, {"x": 2}]}, "jobs": 3}', '{"secret": [redacted], "jobs": 3}'],
    ["json array member", "token=[1,2] next", "token=[redacted] next"],
    ["unclosed object member ends at the line end", '{"password": {"a": 1\nnext line', '{"password": [redacted]\nnext line'],
    ["json number member", '{"secret":42}', '{"secret":[redacted]}'],
    ["tokens counter stays", "tokens=512 tokensProduced: 9", "tokens=512 tokensProduced: 9"],
    ["comparison stays", "token==x", "token==x"],
    ["authorization key keeps its scheme", "authorization=Bearer abc", "authorization=Bearer [redacted]"],
    ["authorization key without scheme", "authorization=abc", "authorization=[redacted]"],
  ])("%s", (_name, input, expected) => {
    expect(redactText(input)).toBe(expected);
  });

  it.each(["PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "OPENSSH PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "DSA PRIVATE KEY"])(
    "a %s block becomes one marker, lines around it kept",
    (kind) => {
      expect(redactText(`before\n${pem(kind)}\nafter`)).toBe("before\n[redacted private key]\nafter");
    },
  );

  it.each([
    ["certificate left alone", pem("CERTIFICATE"), pem("CERTIFICATE")],
    ["public key left alone", pem("PUBLIC KEY"), pem("PUBLIC KEY")],
    [
      "end marker word need not match",
      "a -----BEGIN RSA PRIVATE KEY-----\nxyz\n-----END PRIVATE KEY----- b",
      "a [redacted private key] b",
    ],
    [
      "nearest end marker closes the block",
      `${pem("PRIVATE KEY")}\nmiddle\n${pem("EC PRIVATE KEY")}`,
      "[redacted private key]\nmiddle\n[redacted private key]",
    ],
    ["lower-case word is not a marker", "-----BEGIN rsa PRIVATE KEY-----\nx\n-----END rsa PRIVATE KEY-----", "-----BEGIN rsa PRIVATE KEY-----\nx\n-----END rsa PRIVATE KEY-----"],
    // mended: blocks cut by the start or the end of the log tail
    ["cut at the end", "line\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN", "line\n[redacted private key]"],
    ["cut at the start", "QIBADANBgkq\nBKcwggSj\n-----END RSA PRIVATE KEY-----\nnext line", "[redacted private key]\nnext line"],
    [
      "cut at both ends with a whole block between",
      `kq\n-----END PRIVATE KEY-----\nmid\n${pem("PRIVATE KEY")}\ntail\n-----BEGIN PRIVATE KEY-----\nabc`,
      "[redacted private key]\nmid\n[redacted private key]\ntail\n[redacted private key]",
    ],
    [
      "escaped line breaks inside a JSON log line",
      '{"k":"-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n"}',
      '{"k":"[redacted private key]\\n"}',
    ],
  ])("%s", (_name, input, expected) => {
    expect(redactText(input)).toBe(expected);
  });

  it("a stray end marker after a whole block is left alone", () => {
    const input = `${pem("PRIVATE KEY")}\nlog\n-----END PRIVATE KEY-----`;
    expect(redactText(input)).toBe("[redacted private key]\nlog\n-----END PRIVATE KEY-----");
  });
});
