import { describe, expect, it } from "vitest";
import { isInsecureAddress } from "./enroll.ts";

describe("addresses the token may not travel to", () => {
  it.each([
    ["https://control.zelm.network", false],
    ["  https://example.org/base/  ", false],
    ["http://127.0.0.1:8080", false],
    ["http://127.5.6.7", false],
    ["http://localhost:3000/", false],
    ["http://[::1]:9000", false],
    ["http://control.zelm.network", true],
    ["http://10.0.0.2", true],
    ["http://127.0.0.1.example.com", true],
    // Not addresses at all: the core refuses them when it stores them.
    ["control.zelm.network", false],
    ["ftp://control.zelm.network", false],
  ])("%j: %s", (address, insecure) => {
    expect(isInsecureAddress(address)).toBe(insecure);
  });
});
