import assert from "node:assert/strict";
import { test } from "node:test";
import { addressPrefixStatus, createWatchDecoder } from "../../../ui/domain/bluetooth-watch.js";
import { bluetoothCompanies } from "../../../ui/shared/bluetooth-companies.js";
import { macManufacturer } from "../../../ui/shared/mac-manufacturer.js";
import { loadAllMacPrefixes } from "../../../ui/shared/mac-prefixes.js";

await loadAllMacPrefixes();

const NOW = Date.parse("2024-05-17T07:30:05.000Z");
const GOOGLE = "001A11000001"; // registered prefix
const RANDOM = "C31A11000001";

test("META lines only feed the cache, and name later lines", () => {
  const decode = createWatchDecoder();
  const line = "A4C13812AB34 -71 181B 0222E8070511071E00F401A438 Advertisement ";
  assert.equal(decode(line, NOW).localName, null);
  assert.equal(decode("META A4C13812AB34 TUlCRlM= 0157", NOW), null);
  const named = decode(line, NOW);
  assert.equal(named.localName, "MIBFS");
  assert.equal(named.model, "XMTZC05HM");
  assert.deepEqual(named.companyIds, ["0x0157"]);
});

test("the cache holds 256 addresses, oldest first out", () => {
  const decode = createWatchDecoder();
  const address = (i) => i.toString(16).toUpperCase().padStart(12, "0");
  decode(`META ${address(0)} Rmlyc3Q= `, NOW);
  for (let i = 1; i <= 255; i += 1) decode(`META ${address(i)} TmFtZQ== `, NOW);
  decode(`META ${address(0)} Rmlyc3Q= `, NOW); // refreshed: now the newest
  decode(`META ${address(256)} TmFtZQ== `, NOW);
  const line = (i) => `PAYLOAD ${address(i)} - Service FEAA 1 00 `;
  assert.equal(decode(line(0), NOW).localName, "First");
  assert.equal(decode(line(1), NOW).localName, null, "the oldest was dropped");
  assert.equal(decode(line(256), NOW).localName, "Name");
});

test("six-field lines carry the decoded reading and the service label", () => {
  const decode = createWatchDecoder();
  const line = decode("A4C13812AB34 -58 181D 02A438E8070511071E00 Gatt ", NOW);
  assert.equal(line.label, "Weight Scale Service (0x181D)");
  assert.equal(line.code, "0x181D");
  assert.equal(line.codeStatus, "known");
  assert.equal(line.weight, 72.5);
  assert.equal(line.bytes, 10);
  assert.equal(line.advertisementType, "Gatt");
  assert.equal(line.receivedAt, "2024-05-17T07:30:05.000Z");
  assert.equal(line.macManufacturer, macManufacturer("A4:C1:38:12:AB:34"));
  assert.equal(line.prefixStatus, "known");
  const foreign = decode(`${RANDOM} - FFF0 010203`, NOW);
  assert.equal(foreign.label, "0xFFF0");
  assert.equal(foreign.codeStatus, "unknown");
  assert.ok(!("prefixStatus" in foreign));
});

test("manufacturer data is named by company, else by prefix owner, else marked", () => {
  const decode = createWatchDecoder();
  const known = decode(`PAYLOAD ${GOOGLE} -60 Manufacturer 0157 2 0102 `, NOW);
  assert.equal(known.label, `${bluetoothCompanies["0x0157"]} (0x0157)`);
  assert.equal(known.codeStatus, "known");
  assert.ok(!("prefixStatus" in known) && !("macManufacturer" in known));

  const owner = macManufacturer("00:1A:11:00:00:01");
  const prefix = decode(`PAYLOAD ${GOOGLE} -60 Manufacturer FFF1 2 0102 `, NOW);
  assert.equal(prefix.label, `${owner} (0xFFF1)`);
  assert.equal(prefix.prefixStatus, "known");
  assert.ok(!("codeStatus" in prefix) && !("macManufacturer" in prefix));

  const random = decode(`PAYLOAD ${RANDOM} -60 Manufacturer FFF1 2 0102 `, NOW);
  assert.equal(random.label, "Fabricant 0xFFF1");
  assert.equal(random.codeStatus, "unknown");
  assert.ok(!("prefixStatus" in random));

  const unregistered = decode("PAYLOAD FCFFFF000001 -60 Manufacturer FFF1 2 0102 ", NOW);
  assert.equal(unregistered.prefixStatus, "unknown", "a global address whose prefix is not registered");
});

test("service and announcement lines", () => {
  const decode = createWatchDecoder();
  const announced = decode(`PAYLOAD ${RANDOM} - Announcement 181d 0  `, NOW);
  assert.equal(announced.label, "Service annoncé · Weight Scale Service (0x181D)");
  assert.equal(announced.bytes, 0);
  assert.equal(announced.codeStatus, "known");
  const uuid = "0000abcd-1234-5678-9abc-def012345678";
  const vendor = decode(`PAYLOAD ${RANDOM} -70 Service ${uuid.toUpperCase()} 2 0102 `, NOW);
  assert.equal(vendor.label, `Service ${uuid}`);
  assert.equal(vendor.codeStatus, "unknown");
  const decoded = decode("PAYLOAD C8478C000001 -60 Service 181D 10 22A438E8070511071E00 ", NOW);
  assert.equal(decoded.protocol, "xiaomi-weight");
  assert.equal(decoded.weight, 72.5);
  assert.equal(decoded.label, "Weight Scale Service (0x181D)");
  assert.equal(decode("nothing to see", NOW), null);
  assert.equal(decode("", NOW), null);
});

test("addressPrefixStatus", () => {
  assert.equal(addressPrefixStatus({ address: "00:1A:11:00:00:01", macManufacturer: "X" }), "known");
  assert.equal(addressPrefixStatus({ address: "00:1A:11:00:00:01", companyIds: ["0xFFF1"], manufacturers: [null] }), "unknown");
  assert.equal(addressPrefixStatus({ address: "00:1A:11:00:00:01" }), undefined);
  assert.equal(addressPrefixStatus({ address: "00:1A:11:00:00:01" }, true), "unknown");
  assert.equal(addressPrefixStatus({ address: "00:1A:11:00:00:01", companyIds: ["0x0157"], manufacturers: ["Known"] }, true), undefined);
  assert.equal(addressPrefixStatus({ address: "C3:1A:11:00:00:01" }, true), undefined);
});
