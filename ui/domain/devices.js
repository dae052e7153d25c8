// @ts-check
// Registered scales: the registration request, and the observation of every line of a scale,
// which registers it when asked and keeps the Bluetooth block of a known one current.
import { buildDevice, deviceFileKey, mergeDeviceMetadata, normalizeName } from "../shared/device-fields.js";

export { buildDevice, deviceFileKey };

/** A stored address: six colon-joined pairs, or a 128-bit identifier in its place. */
export const ADDRESS = /^(?:[0-9A-F]{2}(?::[0-9A-F]{2}){5}|[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$/i;

export function findDevice(session, address) {
  if (address === undefined || address === null) return undefined;
  return (session?.devices ?? []).find((device) => device?.bluetooth?.address === address);
}

/**
 * Checks a registration (or rename) request against the session: address, name and its uniqueness.
 * @param {any} session
 * @param {{ address?: string | null, name?: string }} [request]
 */
export function enrollmentRequest(session, { address, name } = {}) {
  const request = {};
  if (address !== undefined && address !== null) {
    const upper = String(address).toUpperCase();
    if (!ADDRESS.test(upper)) throw new Error("Identifiant Bluetooth invalide.");
    request.address = upper;
  }
  request.name = normalizeName(name ?? "");
  const key = deviceFileKey(request.name);
  const clash = (session?.devices ?? []).some(
    (device) => device?.bluetooth?.address !== request.address && typeof device?.name === "string" && deviceFileKey(device.name) === key,
  );
  if (clash) throw new Error("Ce nom d’appareil est déjà utilisé.");
  return request;
}

function withoutNulls(block) {
  return Object.fromEntries(Object.entries(block ?? {}).filter(([, value]) => value !== null && value !== undefined));
}

/**
 * Applies one observed line to the session's devices (replacing `session.devices` when a device
 * is added or changes). Answers the registered or renamed device when the line was the request's
 * target, else nothing.
 * @param {any} session
 * @param {any} request
 * @param {{ event?: import("../shared/scales/adapter.js").ScaleReading | null, metadata?: import("../shared/device-fields.js").DeviceMetadata | null }} [observation]
 * @param {(address: string) => object | undefined} [metadataFor]
 */
export function applyObservation(session, request, { event, metadata } = {}, metadataFor = () => undefined) {
  const address = event?.address ?? metadata?.address;
  if (!address) return undefined;
  const known = findDevice(session, address);
  const weighed = event?.weight > 0;
  const target = Boolean(request) && weighed && (request.address ? request.address === address : !known);
  if (!target && !known) return undefined;
  const cached = metadataFor(address);

  let fresh;
  if (weighed) {
    try {
      fresh = buildDevice(target ? request.name : known.name, event, cached);
    } catch (error) {
      // A known device whose stored name breaks today's rule still gets its block refreshed.
      if (target) throw error;
    }
  }
  if (!known) {
    const device = { uuid: crypto.randomUUID(), ...fresh };
    session.devices = [...(session.devices ?? []), device];
    return device;
  }

  const block = { ...known.bluetooth, ...withoutNulls(fresh?.bluetooth) };
  const updated = { ...known, bluetooth: mergeDeviceMetadata({ ...known, bluetooth: block }, cached) };
  if (target) updated.name = request.name;
  let result = known;
  if (JSON.stringify(updated) !== JSON.stringify(known)) {
    updated.updatedAt = new Date().toISOString();
    session.devices = session.devices.map((device) => (device === known ? updated : device));
    result = updated;
  }
  return target ? result : undefined;
}
