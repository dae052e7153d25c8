// Frame lines and an in-memory storage for the session tests.

const hex2 = (n) => n.toString(16).toUpperCase().padStart(2, "0");
const le16 = (n) => hex2(n & 0xff) + hex2((n >> 8) & 0xff);

export const SCALE = "A4C13812AB34";
export const SCALE_ADDRESS = "A4:C1:38:12:AB:34";

/** A Body Composition (181B) advertisement line. */
export function compositionLine({ address = SCALE, kg, impedance = null, stable = true, removed = false, time = [2024, 5, 17, 7, 30, 0] } = {}) {
  const control = (impedance ? 0x02 : 0) | (stable ? 0x20 : 0) | (removed ? 0x80 : 0);
  const [year, month, day, hour, minute, second] = time;
  const data = hex2(0x02) + hex2(control) + le16(year) + [month, day, hour, minute, second].map(hex2).join("") + le16(impedance ?? 0) + le16(Math.round(kg * 200));
  return `${address} -71 181B ${data} Advertisement TUlCRlM=`;
}

/** A Weight Scale (181D) notification line, always complete. */
export function weightScaleLine({ address = SCALE, kg } = {}) {
  return `${address} -58 181D 00${le16(Math.round(kg * 200))} Gatt `;
}

export const metaLine = (address = SCALE) => `META ${address} TUlCRlM= 0157`;

/** A storage that keeps the last saved session as JSON and records every save. */
export function memoryStorage(initial = null) {
  let stored = initial === null ? null : JSON.parse(JSON.stringify(initial));
  const storage = {
    saves: [],
    failNext: null,
    get stored() {
      return stored;
    },
    set stored(value) {
      stored = value;
    },
    async load() {
      return stored === null ? null : JSON.parse(JSON.stringify(stored));
    },
    async save(next, previous) {
      if (storage.failNext) {
        const error = storage.failNext;
        storage.failNext = null;
        throw error;
      }
      storage.saves.push({ next, previous });
      stored = JSON.parse(JSON.stringify(next));
      return true;
    },
  };
  return storage;
}

export const profile = (name, fields = {}) => ({
  uuid: crypto.randomUUID(),
  name,
  sex: "H",
  heightCm: 180,
  age: 40,
  createdAt: "2024-01-01T00:00:00.000Z",
  ...fields,
});

/** A stored weigh-in of a profile, as the session records them. */
export function weighIn(owner, kg, receivedAt) {
  return {
    uuid: crypto.randomUUID(),
    receivedAt,
    createdAt: receivedAt,
    profile: { uuid: owner.uuid, name: owner.name, sex: owner.sex, age: owner.age, ageAtWeighIn: owner.age, heightCm: owner.heightCm },
    device: { source: "manual", uuid: null },
    measures: { weight: kg, unit: "kg", impedanceOhms: null },
    calculations: null,
    reception: null,
  };
}

export function device(address = SCALE_ADDRESS, name = "Balance") {
  return {
    uuid: crypto.randomUUID(),
    name,
    registeredAt: "2024-01-01T00:00:00.000Z",
    createdAt: "2024-01-01T00:00:00.000Z",
    bluetooth: { address, serviceUuid: "0x181B", service: "Body Composition Service", localName: null, advertisementType: "Advertisement" },
  };
}
