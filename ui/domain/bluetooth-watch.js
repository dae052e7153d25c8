// @ts-check
// Turns each frame line into what the Bluetooth monitor shows: sender, content name, decoded
// weight and raw bytes. Keeps its own META cache so it names devices whether registered or not.
import { companyName, mergeDeviceMetadata, serviceName } from "../shared/device-fields.js";
import { globalMac } from "../shared/mac-manufacturer.js";
import { createFrameReader } from "./frame-lines.js";

export function addressPrefixStatus(information, force = false) {
  if (information?.macManufacturer) return "known";
  const hasIds = Array.isArray(information?.companyIds) && information.companyIds.length > 0;
  const anyKnown = Array.isArray(information?.manufacturers) && information.manufacturers.some((name) => name !== null && name !== undefined);
  if ((force || hasIds) && !anyKnown && globalMac(information?.address)) return "unknown";
  return undefined;
}

function withOptional(line, key, value) {
  if (value !== undefined) line[key] = value;
  else delete line[key];
}

export function createWatchDecoder() {
  // The monitor shows each address as its last META line describes it.
  const reader = createFrameReader({ replaceMetadata: true });

  return function decode(line, now = Date.now()) {
    const { metadata, payload, reading } = reader.read(line, now);
    if (metadata || (!payload && !reading)) return null;

    if (!payload) {
      const cached = reader.metadataFor(reading.address) ?? {};
      const merged = mergeDeviceMetadata({ bluetooth: { address: reading.address, localName: reading.localName } }, cached);
      const code = reading.serviceUuid;
      const name = serviceName(code);
      const answer = {
        ...merged,
        ...reading,
        localName: merged.localName ?? null,
        rssi: reading.rssi,
        hex: reading.hex,
        code,
        codeStatus: name ? "known" : "unknown",
        label: name ? `${name} (${code})` : code,
        bytes: reading.hex.length / 2,
      };
      withOptional(answer, "prefixStatus", addressPrefixStatus(merged));
      return answer;
    }

    const manufacturer = payload.kind === "Manufacturer";
    const { code } = payload;
    const name = manufacturer ? companyName(code) : serviceName(code);
    const knownCompany = manufacturer && name !== null;
    const cached = reader.metadataFor(payload.address) ?? {};
    const merged = mergeDeviceMetadata({ bluetooth: { address: payload.address, localName: payload.localName } }, cached, {
      resolveMac: !knownCompany,
    });
    const prefixOwner = manufacturer ? merged.macManufacturer : undefined;
    let core;
    if (name) core = `${name} (${code})`;
    else if (prefixOwner) core = `${prefixOwner} (${code})`;
    else core = manufacturer ? `Fabricant ${code}` : `Service ${code}`;
    const label = payload.kind === "Announcement" ? `Service annoncé · ${core}` : core;
    const prefixStatus = knownCompany ? undefined : addressPrefixStatus(merged, manufacturer);
    // The prefix owner already names manufacturer data in its label.
    if (manufacturer) delete merged.macManufacturer;

    const answer = {
      ...merged,
      ...reading,
      localName: reading?.localName ?? merged.localName ?? null,
      address: payload.address,
      rssi: payload.rssi,
      hex: payload.hex,
      code,
      label,
      bytes: payload.bytes,
    };
    withOptional(answer, "codeStatus", name ? "known" : prefixOwner ? undefined : "unknown");
    withOptional(answer, "prefixStatus", prefixStatus);
    return answer;
  };
}
