// Test files whose dates must read the same on every machine: an English (United Kingdom) navigator
// at Paris time, the machine's zone put back when the file ends.
import { after } from "node:test";

export function englishAtParisTime() {
  Object.defineProperty(globalThis, "navigator", { value: { languages: ["en-GB"] }, configurable: true });
  const savedZone = process.env.TZ;
  process.env.TZ = "Europe/Paris";
  after(() => {
    if (savedZone === undefined) delete process.env.TZ;
    else process.env.TZ = savedZone;
  });
}
