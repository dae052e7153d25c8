// Frame lines and an in-memory storage for the session tests.
import { SCALE_ADDRESS } from "../../support/scale-data.js";

export { compositionLine, metaLine, SCALE, SCALE_ADDRESS, weightScaleLine } from "../../support/scale-data.js";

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
