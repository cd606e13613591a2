// Redaction of credentials in the diagnostics record: member names, key blocks,
// authorisation credentials, web tokens, enrollment tokens, address passwords and
// sensitive key=value pairs in log text. Every scan is a single forward pass.

export const REDACTED = "[redacted]";
export const REDACTED_PRIVATE_KEY = "[redacted private key]";
const SPACED_REDACTED = ` ${REDACTED}`;
export const MAX_REDACT_DEPTH = 24;

/** The prefix the control plane puts on the enrollment tokens it issues now (shown as the placeholder). */
export const ENROLL_TOKEN_PREFIX = "zelm_enr_";
/** Prefixes matched in text: the current one and the one of tokens issued by the older control plane. */
export const ENROLL_TOKEN_PREFIXES: readonly string[] = [ENROLL_TOKEN_PREFIX, "rvl_enr_"];

const EXACT_SENSITIVE = new Set([
  "apikey",
  "authorization",
  "passphrase",
  "privatekey",
  "privatekeypem",
  "deviceprivatekey",
]);
const SENSITIVE_ENDINGS = ["token", "secret", "password"];

/** True when a member or key of this name holds a credential (underscores ignored, any letter case). */
export function isSensitiveName(name: string): boolean {
  // Every sensitive name ends in one of these letters (before any trailing underscores); most names
  // are turned away without copying.
  let last = name.length - 1;
  while (last >= 0 && name.charCodeAt(last) === 95) last--;
  if (last < 4 || !"ndtyemNDTYEM".includes(name.charAt(last))) return false;
  const compact = name.replaceAll("_", "").toLowerCase();
  return EXACT_SENSITIVE.has(compact) || SENSITIVE_ENDINGS.some((ending) => compact.endsWith(ending));
}

/** Redacts a JSON-like value: sensitive members, too-deep values and every text inside. */
export function redactValue(value: unknown, depth = 0): unknown {
  if (depth > MAX_REDACT_DEPTH) return REDACTED;
  if (typeof value === "string") return redactText(value);
  if (Array.isArray(value)) return value.map((item) => redactValue(item, depth + 1));
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [name, member] of Object.entries(value)) {
      // defineProperty keeps a member named "__proto__" an ordinary member.
      Object.defineProperty(out, name, {
        value: isSensitiveName(name) ? REDACTED : redactValue(member, depth + 1),
        enumerable: true,
        writable: true,
        configurable: true,
      });
    }
    return out;
  }
  return value;
}

/** Redacts every credential form this module knows in a text. */
export function redactText(text: string): string {
  let out = redactPrivateKeys(text);
  out = redactAuthSchemes(out);
  out = redactWebTokens(out);
  out = redactEnrollTokens(out);
  out = redactAddressPasswords(out);
  return redactKeyValues(out);
}

const isWordCode = (c: number): boolean =>
  (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95;
const isWordAt = (text: string, i: number): boolean => i >= 0 && i < text.length && isWordCode(text.charCodeAt(i));
const isUpperOrDigit = (c: number): boolean => (c >= 48 && c <= 57) || (c >= 65 && c <= 90);
const isSpaceCode = (c: number): boolean =>
  c === 32 || (c >= 9 && c <= 13) || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
  c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;

/** A text with some ranges replaced, built in one forward pass. */
class Splicer {
  private out = "";
  private copied = 0;
  private replaced = false;
  constructor(private readonly text: string) {}
  /** End of the last replaced range: nothing before it is read again. */
  get done(): number {
    return this.copied;
  }
  replace(from: number, to: number, by: string): void {
    this.out += this.text.slice(this.copied, from) + by;
    this.copied = to;
    this.replaced = true;
  }
  result(): string {
    return this.replaced ? this.out + this.text.slice(this.copied) : this.text;
  }
}

// ---- private-key blocks -------------------------------------------------------------------

/** End index of a private-key marker ("-----BEGIN [WORD ]PRIVATE KEY-----") starting at `at`, or -1. */
function keyMarkerEnd(text: string, at: number, verb: "BEGIN" | "END"): number {
  const head = `-----${verb} `;
  if (!text.startsWith(head, at)) return -1;
  const tail = "PRIVATE KEY-----";
  let i = at + head.length;
  if (text.startsWith(tail, i)) return i + tail.length;
  const wordStart = i;
  while (i < text.length && isUpperOrDigit(text.charCodeAt(i))) i++;
  if (i === wordStart || text.charCodeAt(i) !== 32) return -1;
  i++;
  return text.startsWith(tail, i) ? i + tail.length : -1;
}

/** Index and end of the next private-key marker of this verb at or after `from`, or null. */
function nextKeyMarker(text: string, from: number, verb: "BEGIN" | "END"): { at: number; end: number } | null {
  const needle = `-----${verb} `;
  for (let at = text.indexOf(needle, from); at >= 0; at = text.indexOf(needle, at + needle.length)) {
    const end = keyMarkerEnd(text, at, verb);
    if (end >= 0) return { at, end };
  }
  return null;
}

/**
 * Replaces each private-key block with one marker. A block whose begin marker lies before the
 * start of the text (the first key marker is an end marker) is redacted from the start; a block
 * whose end marker is missing is redacted to the end.
 */
export function redactPrivateKeys(text: string): string {
  let begin = nextKeyMarker(text, 0, "BEGIN");
  let end = nextKeyMarker(text, 0, "END");
  const out = new Splicer(text);
  if (end !== null && (begin === null || end.at < begin.at)) out.replace(0, end.end, REDACTED_PRIVATE_KEY);
  while (begin !== null) {
    if (end !== null && end.at < begin.end) end = nextKeyMarker(text, begin.end, "END");
    if (end === null) {
      out.replace(begin.at, text.length, REDACTED_PRIVATE_KEY);
      break;
    }
    out.replace(begin.at, end.end, REDACTED_PRIVATE_KEY);
    begin = nextKeyMarker(text, end.end, "BEGIN");
  }
  return out.result();
}

// ---- Bearer / Basic credentials -----------------------------------------------------------

const isCredentialCode = (c: number): boolean =>
  (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) ||
  c === 46 || c === 95 || c === 126 || c === 43 || c === 47 || c === 61 || c === 45;

/** "Bearer <credential>" and "Basic <credential>" in any letter case become the scheme word, a space and the marker. */
export function redactAuthSchemes(text: string): string {
  // Finds the scheme words only (fixed alternatives, nothing to backtrack); the rest is scanned by hand.
  const scheme = /\b(?:bearer|basic)/gi;
  const out = new Splicer(text);
  for (let found = scheme.exec(text); found !== null; found = scheme.exec(text)) {
    const wordEnd = found.index + found[0].length;
    let j = wordEnd;
    while (j < text.length && isSpaceCode(text.charCodeAt(j))) j++;
    if (j === wordEnd) continue;
    let k = j;
    while (k < text.length && isCredentialCode(text.charCodeAt(k))) k++;
    scheme.lastIndex = k;
    if (k === j) continue;
    out.replace(wordEnd, k, SPACED_REDACTED);
  }
  return out.result();
}

// ---- JSON Web Tokens ----------------------------------------------------------------------

const isSegmentCode = (c: number): boolean => isWordCode(c) || c === 45;

function segmentEnd(text: string, from: number): number {
  let i = from;
  while (i < text.length && isSegmentCode(text.charCodeAt(i))) i++;
  return i;
}

/** Three dot-joined base64url segments whose first starts with the encoded header "eyJ" become the marker. */
export function redactWebTokens(text: string): string {
  const out = new Splicer(text);
  let from = 0;
  for (let at = text.indexOf("eyJ", from); at >= 0; at = text.indexOf("eyJ", from)) {
    if (isWordAt(text, at - 1)) {
      from = at + 3;
      continue;
    }
    // Every later start inside this first segment shares its end, so a failure here skips it whole.
    const firstEnd = segmentEnd(text, at);
    from = firstEnd;
    if (firstEnd - at < 7 || text.charCodeAt(firstEnd) !== 46) continue;
    const secondEnd = segmentEnd(text, firstEnd + 1);
    if (secondEnd - firstEnd - 1 < 4 || text.charCodeAt(secondEnd) !== 46) continue;
    const thirdStart = secondEnd + 1;
    const thirdRun = segmentEnd(text, thirdStart);
    // The token must end at a word boundary: trailing hyphens are not part of it.
    let thirdEnd = thirdRun;
    while (thirdEnd > thirdStart && text.charCodeAt(thirdEnd - 1) === 45) thirdEnd--;
    if (thirdEnd - thirdStart < 4) continue;
    out.replace(at, thirdEnd, REDACTED);
    from = thirdEnd;
  }
  return out.result();
}

// ---- enrollment tokens --------------------------------------------------------------------

const isTokenCode = (c: number): boolean => isSegmentCode(c) || c === 46;

/** A known enrollment-token prefix at a word boundary and the token characters after it become the marker. */
export function redactEnrollTokens(text: string): string {
  let out = text;
  for (const prefix of ENROLL_TOKEN_PREFIXES) {
    const spliced = new Splicer(out);
    let at = out.indexOf(prefix);
    while (at >= 0) {
      let end = at + prefix.length;
      if (!isWordAt(out, at - 1)) {
        while (end < out.length && isTokenCode(out.charCodeAt(end))) end++;
        if (end > at + prefix.length) spliced.replace(at, end, REDACTED);
      }
      at = out.indexOf(prefix, end);
    }
    out = spliced.result();
  }
  return out;
}

// ---- passwords in addresses ---------------------------------------------------------------

const AUTHORITY_STOP = new Set([..." \t\r\n\f\v/?#\"'<>`\\"].map((c) => c.charCodeAt(0)));

/** "scheme://user:password@host" becomes "scheme://user:[redacted]@host". */
export function redactAddressPasswords(text: string): string {
  const out = new Splicer(text);
  for (let at = text.indexOf("://"); at >= 0; ) {
    const start = at + 3;
    let end = start;
    let lastAt = -1;
    let colon = -1;
    while (end < text.length && !AUTHORITY_STOP.has(text.charCodeAt(end))) {
      const c = text.charCodeAt(end);
      if (c === 64) lastAt = end;
      else if (c === 58 && colon < 0) colon = end;
      end++;
    }
    if (lastAt > start) {
      if (colon >= 0 && colon + 1 < lastAt) {
        out.replace(colon + 1, lastAt, REDACTED);
      }
    }
    at = text.indexOf("://", Math.max(end, at + 3));
  }
  return out.result();
}

// ---- sensitive key=value pairs and JSON members in text ------------------------------------

const isKeyCode = (c: number): boolean => isWordCode(c) || c === 45 || c === 46;
const VALUE_STOP = new Set([..." \t\r\n\f\v,;&\"'<>(){}[]"].map((c) => c.charCodeAt(0)));

/** Whether a value found after a sensitive key was already redacted by an earlier step. */
function alreadyRedacted(value: string): boolean {
  if (value.startsWith("[redacted")) return true;
  const scheme = /^(?:bearer|basic) \[redacted\]/i;
  return scheme.test(value);
}

/**
 * End of an object or array value written in text, starting at its opening bracket: after the
 * bracket that closes it, or at the end of the line when it is not closed there.
 */
function nestedValueEnd(text: string, start: number): number {
  let depth = 0;
  let i = start;
  while (i < text.length) {
    const c = text.charCodeAt(i);
    if (c === 10 || c === 13) return i;
    if (c === 34) {
      // A quoted text inside: brackets in it do not count.
      i++;
      while (i < text.length && text.charCodeAt(i) !== 34 && text.charCodeAt(i) !== 10) i += text.charCodeAt(i) === 92 ? 2 : 1;
      i++;
      continue;
    }
    if (c === 123 || c === 91) depth++;
    else if ((c === 125 || c === 93) && --depth === 0) return i + 1;
    i++;
  }
  return Math.min(i, text.length);
}

/**
 * In text, the value after a sensitive key written as `key=value`, `key: value`, `"key": "value"`
 * or `'key': 'value'` becomes the marker (quotes kept); an object or array value becomes the marker
 * whole. A value already redacted stays as it is.
 */
export function redactKeyValues(text: string): string {
  // The key is read backwards from each separator. Keys never contain a separator, so no
  // character is read backwards twice.
  const out = new Splicer(text);
  for (let sep = 0; sep < text.length; sep++) {
    const sepCode = text.charCodeAt(sep);
    if (sepCode !== 61 && sepCode !== 58) continue;
    if (text.charCodeAt(sep + 1) === sepCode || sep < out.done) continue;
    let keyEnd = sep;
    while (keyEnd > out.done && (text.charCodeAt(keyEnd - 1) === 32 || text.charCodeAt(keyEnd - 1) === 9)) keyEnd--;
    const quote = text.charCodeAt(keyEnd - 1);
    const quoted = quote === 34 || quote === 39;
    if (quoted) keyEnd--;
    // A member inside a JSON text that was itself written as a string: \"key\": \"value\"
    if (quoted && text.charCodeAt(keyEnd - 1) === 92) keyEnd--;
    let keyStart = keyEnd;
    while (keyStart > out.done && isKeyCode(text.charCodeAt(keyStart - 1))) keyStart--;
    if (keyStart === keyEnd || (quoted && text.charCodeAt(keyStart - 1) !== quote)) continue;
    if (!isSensitiveName(text.slice(keyStart, keyEnd))) continue;
    let j = sep + 1;
    while (j < text.length && (text.charCodeAt(j) === 32 || text.charCodeAt(j) === 9)) j++;
    const open = text.charCodeAt(j);
    let valueStart = j;
    let valueEnd = j;
    if (open === 92 && text.charCodeAt(j + 1) === 34) {
      valueStart = j + 2;
      valueEnd = valueStart;
      while (valueEnd < text.length && !(text.charCodeAt(valueEnd) === 92 && text.charCodeAt(valueEnd + 1) === 34)) {
        const c = text.charCodeAt(valueEnd);
        if (c === 10 || c === 13) break;
        valueEnd += c === 92 ? 2 : 1;
      }
      valueEnd = Math.min(valueEnd, text.length);
    } else if (open === 34 || open === 39) {
      valueStart = j + 1;
      valueEnd = valueStart;
      while (valueEnd < text.length) {
        const c = text.charCodeAt(valueEnd);
        if (c === open || c === 10 || c === 13) break;
        valueEnd += c === 92 && valueEnd + 1 < text.length && text.charCodeAt(valueEnd + 1) !== 10 ? 2 : 1;
      }
      valueEnd = Math.min(valueEnd, text.length);
    } else if (open === 123 || open === 91) {
      valueEnd = nestedValueEnd(text, j);
    } else {
      while (valueEnd < text.length && !VALUE_STOP.has(text.charCodeAt(valueEnd))) valueEnd++;
    }
    sep = Math.max(sep, valueEnd - 1);
    if (valueEnd === valueStart) continue;
    // A scheme word followed by its redacted credential: the credential step already did the work.
    if (alreadyRedacted(text.slice(valueStart, Math.min(text.length, valueStart + 24)))) continue;
    out.replace(valueStart, valueEnd, REDACTED);
  }
  return out.result();
}
