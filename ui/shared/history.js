// @ts-check
// How one reading becomes a weigh-in record: its reception data, the profile as it was at the
// weigh-in, and the body-composition results computed once, at recording time.
import { calculateComposition } from "./composition.js";
import { serviceName } from "./device-fields.js";
import { profileAt } from "./profile-fields.js";
import { decodeMeasurement, defaultServiceUuid } from "./scales/adapter.js";

export { kg } from "./weight.js";

const given = (value) => value !== undefined && value !== null;

export function receptionRecord(reading, model = undefined) {
  const hasHex = typeof reading.hex === "string" && reading.hex !== "";
  const serviceUuid = reading.serviceUuid ?? (hasHex ? defaultServiceUuid : null);
  const decoded = hasHex && serviceUuid === defaultServiceUuid ? decodeMeasurement(reading.hex, { serviceUuid, model }) : null;
  const bluetooth = {
    serviceUuid,
    service: serviceName(serviceUuid),
    address: reading.address ?? null,
    rssiDbm: reading.rssi ?? null,
  };
  if (given(reading.manufacturerId)) bluetooth.manufacturerId = reading.manufacturerId;
  if (given(reading.protocol)) bluetooth.protocol = reading.protocol;
  const scale = {
    stable: reading.stable ?? decoded?.stable ?? null,
    removed: reading.removed ?? decoded?.removed ?? null,
    scaleTime: reading.scaleTime ?? decoded?.scaleTime ?? null,
  };
  if (Object.hasOwn(reading, "scaleUserId")) scale.userId = reading.scaleUserId;
  return { raw: hasHex ? { hex: reading.hex } : null, bluetooth, scale };
}

function profileBlock(profile, age) {
  const block = {
    uuid: profile.uuid ?? null,
    name: profile.name ?? null,
    sex: profile.sex,
    age,
    ageAtWeighIn: age,
    heightCm: profile.heightCm,
  };
  if (profile.birthDate) block.birthDate = profile.birthDate;
  return block;
}

/** A new weigh-in from a reading, a profile (or null) and a device (a Device, the manual marker, or null). */
export function historyRecord(reading, profile, device) {
  const manual = device?.source === "manual";
  let profileRecord = null;
  /** @type {Record<string, unknown> | null} */
  let calculations = null;
  if (profile) {
    const atWeighIn = profileAt(profile, new Date(reading.receivedAt));
    profileRecord = profileBlock(profile, atWeighIn.age);
    const result = calculateComposition(reading, atWeighIn);
    calculations = { ...result.methods };
    if (given(result.estimatedImpedanceOhms)) calculations.impedanceOhms = result.estimatedImpedanceOhms;
  }
  const measures = { weight: reading.weight, unit: reading.unit };
  if (Object.hasOwn(reading, "impedanceOhms")) measures.impedanceOhms = reading.impedanceOhms;
  const fatPercent = reading.fatPercent ?? reading.deviceMetrics?.fatPercent;
  if (given(fatPercent)) measures.fatPercent = fatPercent;
  if (reading.deviceMetrics) measures.deviceMetrics = reading.deviceMetrics;
  return {
    uuid: crypto.randomUUID(),
    receivedAt: reading.receivedAt,
    createdAt: manual ? new Date().toISOString() : reading.receivedAt,
    profile: profileRecord,
    device: device ?? null,
    measures,
    calculations,
    reception: manual ? null : receptionRecord(reading, device?.bluetooth?.model),
  };
}
