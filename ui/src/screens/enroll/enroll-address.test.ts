import { describe, expect, it } from "vitest";
import { checkAddress } from "./enroll.ts";

describe("control-plane address check", () => {
  it.each([
    ["https://control.zelm.network", "ok"],
    ["  https://example.org/base/  ", "ok"],
    ["http://127.0.0.1:8080", "ok"],
    ["http://127.5.6.7", "ok"],
    ["http://localhost:3000/", "ok"],
    ["http://[::1]:9000", "ok"],
    ["http://control.zelm.network", "insecure"],
    ["http://10.0.0.2", "insecure"],
    ["http://127.0.0.1.example.com", "insecure"],
    ["ftp://control.zelm.network", "invalid"],
    ["control.zelm.network", "invalid"],
    ["", "invalid"],
    ["https://", "invalid"],
    ["javascript:alert(1)", "invalid"],
  ])("%j is %s", (address, result) => {
    expect(checkAddress(address)).toBe(result);
  });
});
